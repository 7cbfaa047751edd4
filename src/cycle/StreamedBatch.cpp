/*
 * Checks a record in full, encodes its transactions and thread infos into two block lists, and
 * merges its other parts into the envelope message. Finishing splices both lists into the
 * envelope's own encoding. Entries are written with the sizes cached when they were checked, so a
 * record must not change between the two passes. Once finished, successfully or not, the batch has
 * given up its entry bytes, while the envelope and the record count stay.
 */
#include "cycle/StreamedBatch.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string_view>
#include <utility>

#include "base/Logger.h"

using google::protobuf::io::CodedInputStream;
using google::protobuf::io::CodedOutputStream;
using google::protobuf::internal::WireFormatLite;
using org::kelvo::buffer::RawData;

namespace {

const int kTransactionsField = RawData::kTransactionsFieldNumber;
const int kThreadInfosField = RawData::kThreadInfosFieldNumber;

const size_t kBlockBytes = 1 << 20;

// Where the envelope's encoding is cut: the offset of its first field with a
// number above `transactions`, and of the first above `threadInfos`.
struct Cuts {
    size_t afterTransactions;
    size_t afterThreadInfos;
};

// With fields 1, 9 and 14 taking 3, 10 and 5 bytes, the cuts are 3 and 13: transactions (8) go
// before field 9, thread infos (13) before field 14.
Cuts cutsOf(const std::string& envelope) {
    // Both cuts start at the end, which is right for an envelope with no higher field; the slices
    // after them are then empty.
    Cuts cuts{envelope.size(), envelope.size()};
    CodedInputStream input(reinterpret_cast<const uint8_t*>(envelope.data()), static_cast<int>(envelope.size()));
    bool beforeTransactions = true;
    for (;;) {
        // Taken before the tag is read, so that a cut falls in front of the field's tag and not
        // inside the field.
        const size_t at = static_cast<size_t>(input.CurrentPosition());
        const uint32_t tag = input.ReadTag();
        // ReadTag gives 0 at the end of the input.
        if (tag == 0) break;
        const int field = WireFormatLite::GetTagFieldNumber(tag);
        if (beforeTransactions && field > kTransactionsField) {
            cuts.afterTransactions = at;
            beforeTransactions = false;
        }
        if (field > kThreadInfosField) {
            cuts.afterThreadInfos = at;
            break;
        }
        // The library's own encoding, read back: it always parses.
        if (!WireFormatLite::SkipField(&input, tag)) break;
    }
    return cuts;
}

}  // namespace

// An entry is never split across blocks, because the encoder writes to one contiguous array; the
// rest of a block too full for it stays unused. The bytes count as used at once, so the caller
// must write all of them.
uint8_t* StreamedBatch::Blocks::extend(size_t length) {
    if (blocks.empty() || blocks.back().capacity - blocks.back().used < length) {
        const size_t capacity = length > kBlockBytes ? length : kBlockBytes;
        // Left uninitialised on purpose (new[] of a scalar type).
        blocks.push_back(Block{std::unique_ptr<uint8_t[]>(new uint8_t[capacity]), 0, capacity});
    }
    Block& block = blocks.back();
    uint8_t* at = block.bytes.get() + block.used;
    block.used += length;
    total += length;
    return at;
}

void StreamedBatch::Blocks::moveTo(BatchBytes& out) {
    for (Block& block : blocks) {
        // A small batch does not keep a block of a MiB for its few bytes.
        if (block.used < block.capacity / 2)
            out.append(std::string_view(reinterpret_cast<const char*>(block.bytes.get()), block.used));
        else
            out.append(std::move(block.bytes), block.used);
        // Frees a copied block at once, so at most one block exists twice at a time.
        block.bytes.reset();
    }
    blocks.clear();
    total = 0;
}

// An entry of 300 bytes gets a one-byte tag and a two-byte length, so 303 bytes are reserved.
void StreamedBatch::appendEntry(int field, const google::protobuf::MessageLite& entry, Blocks& out) {
    // The size was taken (and the sizes of the entry's parts cached) when
    // the entry was checked.
    const size_t size = static_cast<size_t>(entry.GetCachedSize());
    uint8_t header[10];  // two varints of at most 5 bytes
    uint8_t* end = CodedOutputStream::WriteTagToArray(
        WireFormatLite::MakeTag(field, WireFormatLite::WIRETYPE_LENGTH_DELIMITED), header);
    end = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(size), end);
    const size_t headerSize = static_cast<size_t>(end - header);
    uint8_t* target = out.extend(headerSize + size);
    std::memcpy(target, header, headerSize);
    entry.SerializeWithCachedSizesToArray(target + headerSize);
}

StreamedBatch::StreamedBatch() {
    google::protobuf::ArenaOptions options;
    options.start_block_size = 4096;
    options.max_block_size = 64 * 1024;
    arena.reset(new google::protobuf::Arena(options));
    // The arena owns the envelope, so it is never deleted by itself.
    head = google::protobuf::Arena::CreateMessage<RawData>(arena.get());
}

bool StreamedBatch::appendRecord(const RawData& record) {
    Logger* log = Logger::getInstance();
    // Required fields and size first: an entry that the library would refuse
    // to encode must not reach the buffers.
    const auto encodable = [&](const google::protobuf::MessageLite& entry) {
        if (!entry.IsInitialized()) {
            // The lite runtime names the message, not the field.
            log->error("Record of batch dataId[%ld] dropped: it is incomplete (missing a required field of %s)",
                       static_cast<long>(head->id()), entry.GetTypeName().c_str());
            return false;
        }
        const size_t size = entry.ByteSizeLong();
        if (size <= static_cast<size_t>(INT_MAX)) return true;
        log->error("Record of batch dataId[%ld] dropped: its encoding of %zu bytes exceeds the 2 GiB limit",
                   static_cast<long>(head->id()), size);
        return false;
    };
    // Both lists are checked before anything is appended, so a bad thread info cannot leave the
    // record's transactions behind in the batch.
    for (const auto& transaction : record.transactions())
        if (!encodable(transaction)) return false;
    for (const auto& info : record.threadinfos())
        if (!encodable(info)) return false;

    for (const auto& transaction : record.transactions()) appendEntry(kTransactionsField, transaction, transactions);
    for (const auto& info : record.threadinfos()) appendEntry(kThreadInfosField, info, threadInfos);
    // Counts transactions, so a record without one adds nothing.
    recordCount += record.transactions_size();
    // The last record that has heap memory wins, whereas dictionary entries accumulate.
    if (record.has_heapmemory()) head->mutable_heapmemory()->CopyFrom(record.heapmemory());
    if (record.has_classdictionary()) head->mutable_classdictionary()->MergeFrom(record.classdictionary());
    if (record.has_methoddictionary()) head->mutable_methoddictionary()->MergeFrom(record.methoddictionary());
    return true;
}

bool StreamedBatch::finish(const std::string& appKey, EncodedBatch& out) {
    // Also caches the sizes that the envelope's serialization below relies on.
    const size_t envelopeSize = head->ByteSizeLong();
    const size_t size = envelopeSize + transactions.size() + threadInfos.size();
    if (!mayEncode(*head, size)) {
        release();
        return false;
    }
    // Set only past the size check, so a refused batch leaves the output untouched.
    out.appKey = appKey;
    out.id = head->id();
    out.records = recordCount;
    try {
        std::string envelope;
        envelope.resize(envelopeSize);
        head->SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(&envelope[0]));
        const Cuts cuts = cutsOf(envelope);
        const std::string_view whole(envelope);
        BatchBytes& bytes = out.bytes;
        bytes.clear();
        bytes.append(whole.substr(0, cuts.afterTransactions));
        transactions.moveTo(bytes);
        bytes.append(whole.substr(cuts.afterTransactions, cuts.afterThreadInfos - cuts.afterTransactions));
        threadInfos.moveTo(bytes);
        bytes.append(whole.substr(cuts.afterThreadInfos));
    } catch (const std::exception&) {
        // Some blocks may already have moved out, so the partial bytes are dropped and the batch
        // cannot be finished again.
        reportNoMemory(*head, size);
        out.bytes.clear();
        release();
        return false;
    }
    release();
    return true;
}

void StreamedBatch::release() {
    transactions = Blocks();
    threadInfos = Blocks();
}
