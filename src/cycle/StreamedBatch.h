// StreamedBatch: a batch with records, encoded as it is built. Each record
// is mapped into a scratch message of its own, and its Transaction and
// ThreadInfo entries are encoded at once onto the end of one buffer per
// repeated field; what the batch holds besides (ids, host, server config,
// heap memory, dictionaries, samples) stays a message, the envelope. When
// the batch is finished, the envelope's encoding is cut at the two field
// numbers and the buffers go in between, which gives the same bytes as
// encoding the whole message at once: a message's fields are encoded in
// field-number order, and an entry of a repeated field is its tag, its
// length and its own encoding.
//
// So a batch of many records holds their encoding, not their object graph
// and its encoding at once, and the scratch message's memory is used again
// by every record.
// Not thread safe: one batch cycle at a time.
#ifndef KELVO_STREAMED_BATCH_H
#define KELVO_STREAMED_BATCH_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/arena.h>

#include "delivery/EncodedBatch.h"
#include "mapping/DictionaryCopy.h"
#include "rawdata.pb.h"

class StreamedBatch {
public:
    // An empty batch whose envelope lives on its own arena; the caller fills
    // the envelope (`envelope()`) before the first record.
    StreamedBatch();
    StreamedBatch(StreamedBatch&&) = default;
    StreamedBatch& operator=(StreamedBatch&&) = default;
    StreamedBatch(const StreamedBatch&) = delete;
    StreamedBatch& operator=(const StreamedBatch&) = delete;

    // Everything but the transactions and thread infos.
    org::kelvo::buffer::RawData& envelope() { return *head; }

    // Takes over the one record mapped into `record`: its transaction and
    // thread infos are encoded onto the batch, its heap memory replaces the
    // batch's, and its dictionary entries (a copy per record) are appended
    // to the batch's. False, with an error line, when the record cannot be
    // encoded (a required field missing, or over 2 GiB); the batch is then
    // as it was, except that its dictionaries are present.
    bool appendRecord(const org::kelvo::buffer::RawData& record);

    int records() const { return recordCount; }
    // The dictionaries' sizes after the batch's last record, kept for the
    // copy per batch.
    void setDictionaries(DictionarySizes sizes) { dictionaryEnd = sizes; }
    DictionarySizes dictionaries() const { return dictionaryEnd; }

    // The whole batch's encoding into `out`, with its key, id and record
    // count; false, with an error line, when it cannot be encoded (see
    // mayEncode) or its buffer cannot be had. The buffers are released
    // either way.
    bool finish(const std::string& appKey, EncodedBatch& out);

private:
    // Bytes appended in blocks of 1 MiB or more, so that growing never
    // copies what is already there. The blocks are not cleared first: every
    // byte is written once, by the encoder.
    class Blocks {
    public:
        // `length` more bytes at the end, to be written by the caller.
        uint8_t* extend(size_t length);
        size_t size() const { return total; }
        // Appends everything to `out`: the blocks as they are, or a copy
        // of a block mostly unused, which then goes.
        void moveTo(BatchBytes& out);

    private:
        struct Block {
            std::unique_ptr<uint8_t[]> bytes;
            size_t used;
            size_t capacity;
        };
        std::vector<Block> blocks;
        size_t total = 0;
    };

    // Appends one entry of the repeated message field `field`: tag, length
    // and the entry's encoding.
    static void appendEntry(int field, const google::protobuf::MessageLite& entry, Blocks& out);

    void release();

    std::unique_ptr<google::protobuf::Arena> arena;
    org::kelvo::buffer::RawData* head = nullptr;  // on *arena
    Blocks transactions;  // encoded entries of field 8
    Blocks threadInfos;   // encoded entries of field 13
    int recordCount = 0;
    DictionarySizes dictionaryEnd;
};

#endif
