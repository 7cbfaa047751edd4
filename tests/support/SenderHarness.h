// A DataSender wired to private queues and a capturing upload, for the tests
// of the send cycle and the batch assembly. The upload checks that every
// batch it is handed is complete and encodable, and keeps a decoded copy.
#ifndef KELVO_SENDER_HARNESS_H
#define KELVO_SENDER_HARNESS_H

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>
#include <pthread.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BatchUploader.h"
#include "ConfigProperty.h"
#include "DataSender.h"
#include "rawdata.pb.h"

namespace kelvo_test {

struct CapturedBatch {
    std::string appKey;
    org::kelvo::buffer::RawData batch;
};

// Serialises every batch and decodes it again, which also proves that the
// batch is initialised (all required fields set) and encodable.
class CapturingUploader : public BatchUploader {
public:
    void upload(const std::string& appKey, const org::kelvo::buffer::RawData& batch) override {
        EXPECT_TRUE(batch.IsInitialized()) << batch.InitializationErrorString();
        std::string bytes;
        EXPECT_TRUE(batch.SerializeToString(&bytes));
        CapturedBatch captured;
        captured.appKey = appKey;
        EXPECT_TRUE(captured.batch.ParseFromString(bytes));
        batches.push_back(std::move(captured));
    }
    std::vector<CapturedBatch> batches;
};

inline Configuration testConfiguration() {
    Configuration configuration;
    configuration.agent_port = 0;
    configuration.protocol = "http";
    configuration.url = "127.0.0.1";
    configuration.port = "9";
    configuration.service = "/collect/";
    configuration.offline = 0;
    configuration.offline_log_dir = "/tmp/kelvo/offline/";
    configuration.proxy_host = "null";
    configuration.proxy_port = 0;
    configuration.proxy_user = "null";
    configuration.proxy_password = "null";
    configuration.ssl_tls_insecure = 0;
    configuration.system_sample_enable = true;
    configuration.system_sample_interval = 60;
    configuration.send_interval = 30;
    return configuration;
}

class SenderHarness {
public:
    explicit SenderHarness(const Configuration& configuration = testConfiguration()) {
        pthread_mutex_init(&queueMutex, nullptr);
        sender.reset(new DataSender(configuration, &messageQueue, &sampleQueue, &classIds, &methodIds, &queueMutex));
        sender->setUploader(&uploader);
    }
    ~SenderHarness() {
        sender.reset();
        pthread_mutex_destroy(&queueMutex);
    }

    // One batch cycle; returns the batches it handed over, in upload order.
    std::vector<CapturedBatch> cycle(const std::vector<std::string>& messages,
                                     const std::vector<SystemBean>& samples = {}) {
        uploader.batches.clear();
        sender->send(messages, samples);
        return uploader.batches;
    }

    // One record alone in a cycle; returns its transaction (the batch's last).
    org::kelvo::buffer::Transaction transactionOf(const std::string& message) {
        lastBatches = cycle({message});
        for (const CapturedBatch& captured : lastBatches)
            if (captured.batch.transactions_size() > 0) {
                lastBatch = captured.batch;
                return captured.batch.transactions(captured.batch.transactions_size() - 1);
            }
        ADD_FAILURE() << "no transaction for " << message;
        return org::kelvo::buffer::Transaction();
    }

    std::vector<std::string> messageQueue;
    std::vector<SystemBean> sampleQueue;
    std::vector<std::pair<std::string, int>> classIds;
    std::vector<std::pair<std::string, int>> methodIds;
    pthread_mutex_t queueMutex;
    CapturingUploader uploader;
    std::unique_ptr<DataSender> sender;
    std::vector<CapturedBatch> lastBatches;
    org::kelvo::buffer::RawData lastBatch;  // the batch of transactionOf's record
};

// A record from a table of top-level keys and string values, always with a
// non-empty script name unless the table gives one.
inline std::string record(std::initializer_list<std::pair<const char*, const char*>> fields) {
    Json::Value root(Json::objectValue);
    root["script_name"] = "/index.php";
    for (const auto& field : fields) root[field.first] = field.second;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, root);
}

// The same with extra raw JSON members (layers, headers, profiling) spliced in.
inline std::string record(std::initializer_list<std::pair<const char*, const char*>> fields,
                          const std::string& rawMembers) {
    std::string text = record(fields);
    text.insert(text.size() - 1, "," + rawMembers);
    return text;
}

inline std::vector<std::pair<std::string, std::string>> keyValues(
    const google::protobuf::RepeatedPtrField<org::kelvo::buffer::KeyValue>& entries) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : entries) out.emplace_back(entry.key(), entry.value());
    return out;
}

inline std::vector<std::pair<std::string, std::string>> params(
    const google::protobuf::RepeatedPtrField<org::kelvo::buffer::Param>& entries) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : entries) out.emplace_back(entry.key(), entry.value());
    return out;
}

}  // namespace kelvo_test

#endif
