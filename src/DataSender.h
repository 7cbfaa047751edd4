// DataSender: the sender thread and the batch cycle. Every send_interval it
// drains the shared queues and turns the queued probe records into one
// RawData batch per application key, which it hands to the upload; in
// offline mode it has OfflineMod write the raw messages to the day's file.
//
// The work is split by job over several files:
//   DataSender.cpp         construction, the thread body, the schedule, uuid()
//   BatchCycle.cpp         send(): parsing, batches per key, the rejected-message dump
//   TransactionMapping.cpp a record's top-level keys onto its Transaction
//   LayerMapping.cpp       the record's "layers"
//   ProfilingMapping.cpp   the record's "profiling" samples and the name dictionaries
//   RecordValues.h         how values are read, inside and outside the record format
//
// Threads: the object is constructed on the main thread; after start() every
// member is used by the sender thread alone, except stopRequested (any
// thread, through stop()) and the two shared queues, which are touched only
// under *queueMutex. The test seams (setUploader, setClock, setSleep,
// setOfflineStore) must be set before start().
#ifndef KELVO_DATA_SENDER_H
#define KELVO_DATA_SENDER_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <google/protobuf/arena.h>

#include "BatchUploader.h"
#include "ConfigProperty.h"
#include "System.h"
#include "Thread.h"
#include "rawdata.pb.h"

namespace Json {
class Reader;
class Value;
}

// A new time-based (version 1) UUID as 36 lower-case characters; logs it at
// debug level. Any thread.
std::string uuid();

// Appends to `pieces` the parts of `text` between occurrences of `delimiter`,
// empty parts included: "a&" gives "a" and "". An empty text gives one empty
// part; an empty delimiter gives the whole text as one part.
void split(std::vector<std::string>& pieces, const std::string& text, const std::string& delimiter);

class DataSender : public Thread {
public:
    static constexpr const char* HTTP_KEY_USER_AGENT = "http.request.header.User-Agent";
    static constexpr const char* HTTP_KEY_LOMARIS = "http.request.header.lomaris-transactionname";

    // The five pointers belong to the main thread and must outlive the sender.
    // By default the sender uploads through its own CollectorUpload.
    DataSender(Configuration configuration, std::vector<std::string>* messageQueue,
               std::vector<SystemBean>* systemSampleQueue,
               std::vector<std::pair<std::string, int>>* classIds,
               std::vector<std::pair<std::string, int>>* methodIds, pthread_mutex_t* queueMutex);
    ~DataSender() override;

    // Asks run() to end. Any thread. A wait under way is not cut short and
    // the cycle after it still runs; a stop before run() starts is forgotten.
    void stop();

    // Seams for tests and tools; call before start(). Not owned; nullptr
    // restores the sender's own CollectorUpload.
    void setUploader(BatchUploader* uploader);
    // Wall clock in whole seconds, and a sleep of whole seconds.
    void setClock(std::function<int64_t()> clock);
    void setSleep(std::function<void(int64_t)> sleep);
    // Writes the message queue in offline mode (called with the queue mutex held).
    void setOfflineStore(std::function<void(std::vector<std::string>*)> store);

    const std::string& getAgentId() const { return agentId; }

    // Blocks until the planned start of the next cycle. Cycles start on the
    // grid first call + k * send_interval while each one ends in time; a
    // cycle that overruns is followed at once and the grid restarts there.
    // Sender thread only.
    void waitForNextIteration();

    // One batch cycle: maps every message, then hands one batch per known
    // application key to the upload, in ascending key order. Sender thread only.
    void send(const std::vector<std::string>& messages, const std::vector<SystemBean>& samples);

    // Appends a rejected message to the day's dump file. Sender thread only.
    void save_json_to_disk(const std::string& message, const std::string& errorText);

    // The uuid of the request URI `name`: the same one for the life of the
    // process. Sender thread only.
    std::string get_or_generate_uuid(const std::string& name);
    // Ids of class and method names in the process-wide dictionaries, 1, 2, 3...
    // in the order the names first occur. Sender thread only.
    int get_class_id(const std::string& name);
    int get_method_id(const std::string& name);

    // Adds (key, value) to extendedCodes, and to reqHeaders unless
    // extendedOnly; nothing when either text is empty.
    static void define_http_info(org::kelvo::buffer::Transaction* transaction, const std::string& key,
                                 const std::string& value, bool extendedOnly);
    // respStatusCode = code; status KO above 399, else OK.
    static void define_http_status_code(org::kelvo::buffer::Transaction* transaction, int code);

protected:
    void run() override;

private:
    // A record's top-level values, read and converted before the batch is
    // chosen. The three pointers point into the parsed root and are null
    // when the key is absent or not of its JSON type.
    struct RecordFields {
        std::string userAgent;
        std::string remoteAddr;
        std::string requestMethod;
        std::string requestUri;  // after the "script_filename" fallback
        std::string session;
        std::string transactionName;
        std::string serverProtocol;
        std::string queryString;
        std::string scriptName;
        std::string timeBegin;  // kept as text: "-1" means no time
        std::string timeEnd;
        int64_t overhead = 0;
        int64_t memBegin = 0;
        int64_t memEnd = 0;
        std::string exceptionMessage;
        int32_t statusCode = -1;
        std::string appKey;
        std::string uuid;  // of requestUri
        const Json::Value* headers = nullptr;    // an object
        const Json::Value* layers = nullptr;     // an array
        const Json::Value* profiling = nullptr;  // an array
    };
    // One batch of the cycle with the arena that holds all of its messages,
    // so that building a batch of many transactions costs few allocations
    // and releasing it after its upload is one step.
    struct Batch {
        std::unique_ptr<google::protobuf::Arena> arena;
        org::kelvo::buffer::RawData* data = nullptr;  // on *arena
    };
    using Batches = std::unordered_map<std::string, Batch>;
    // Indexes beside the uuid and name lists (below).
    struct UuidIndex {
        std::unordered_map<std::string, size_t> positions;
        size_t indexed = 0;  // pairs of the list looked at so far
    };
    struct IdIndex {
        std::unordered_map<std::string, int> ids;
        size_t indexed = 0;
    };

    // BatchCycle.cpp
    void mapMessage(const std::string& message, const std::vector<SystemBean>& samples,
                    Json::Reader& reader, Json::Value& root, Batches& batches);
    void rejectMessage(const std::string& message, const std::string& errorText);
    Batch createBatch(bool recordBatch, const std::vector<SystemBean>& samples);
    // TransactionMapping.cpp
    void readRecord(const Json::Value& root, RecordFields& record);
    void fillTransaction(const RecordFields& record, org::kelvo::buffer::RawData* batch,
                         org::kelvo::buffer::Transaction* transaction);
    // ProfilingMapping.cpp
    void mapProfiling(const Json::Value* profiling, const std::string& requestUuid,
                      org::kelvo::buffer::RawData* batch);
    void copyDictionaries(org::kelvo::buffer::RawData* batch) const;
    static int lookupOrAdd(const std::string& name, std::vector<std::pair<std::string, int>>* list,
                           IdIndex& index, int& lastId);

    std::atomic<bool> stopRequested;
    int64_t nextBatchId;          // RawData.id of the next batch; never reset
    Configuration configuration;  // own copy, never changed
    std::string agentId;          // made at construction, in every batch
    std::vector<std::string>* messageQueue;     // guarded by *queueMutex
    std::vector<SystemBean>* systemSampleQueue;  // guarded by *queueMutex
    // (uuid, request URI) in creation order; one pair per URI ever seen.
    std::vector<std::pair<std::string, std::string>> nameUuids;
    // Every application key ever seen; each gets a batch in every cycle.
    std::set<std::string> knownAppKeys;
    pthread_mutex_t* queueMutex;
    std::vector<std::pair<std::string, int>>* classIds;   // shared with no other thread after start-up
    std::vector<std::pair<std::string, int>>* methodIds;
    int lastClassId;   // last id handed out; the first is 1
    int lastMethodId;

    // Indexes beside the lists above, so that a lookup does not walk a list
    // that only ever grows: name -> position in nameUuids, name -> id.
    // Entries already in a list when it is first looked at (or added by
    // anyone else) are indexed on the next lookup, first occurrence winning.
    UuidIndex uuidIndex;
    IdIndex classIndex;
    IdIndex methodIndex;

    std::unique_ptr<BatchUploader> ownUploader;
    BatchUploader* uploader;  // ownUploader, or one handed in by setUploader
    std::function<int64_t()> clock;
    std::function<void(int64_t)> sleeper;
    std::function<void(std::vector<std::string>*)> offlineStore;
    // Planned start of the next cycle, seconds since the epoch; set by the
    // first call of waitForNextIteration. The process has one sender, so
    // this is the one schedule of the process.
    int64_t nextStartTime;
    bool scheduleStarted;
};

#endif
