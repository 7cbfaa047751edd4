// Spool: encoded batches waiting for the collector, kept on disk so that they
// survive a restart or a crash of the agent. One file per batch, in one
// folder; file names sort oldest first:
//
//   <16-digit sequence number>-<batch id>.kbatch
//
// A file is written under a temporary name, flushed to disk, renamed into
// place and the folder flushed, so a crash leaves either the whole batch or
// no file of that name. The application key comes from probes and never
// forms a path: it lives inside the file.
//
// File layout (integers little-endian):
//
//   offset  size  field
//   0       8     magic "KLVSPOL1"
//   8       4     format version (1)
//   12      4     key length K
//   16      8     batch id
//   24      4     records in the batch
//   28      8     batch length B
//   36      4     CRC-32 of the key and the batch bytes
//   40      K     application key
//   40+K    B     the encoded RawData, exactly as uploaded
//
// A file that is short, long, of another magic or version, fails its
// checksum or does not hold a RawData is moved into the folder bad/ (at most
// kMaxBadFiles kept, the oldest removed) and never read again. At start a
// file is judged by its header and its size alone, so that a huge stray
// file costs no memory; its body is checked when its turn to be sent comes.
//
// Not thread safe: once the threads run, RetryingUpload makes every call
// under its one spool lock (the delivery thread, and the sender's spill);
// main opens and scans it before.
#ifndef KELVO_SPOOL_H
#define KELVO_SPOOL_H

#include <cstdint>
#include <string>
#include <vector>

#include "delivery/EncodedBatch.h"

// One spooled batch as memory knows it: everything but the batch bytes.
struct SpoolEntry {
    std::string fileName;  // inside the spool folder
    std::string appKey;
    int64_t id = 0;
    int records = 0;
    int64_t fileBytes = 0;  // size of the file, header included
};

class Spool {
public:
    static const int kMaxBadFiles = 100;

    // A file larger than `maxBytes` (spool_max_bytes) can hold no batch
    // this spool would keep: the scan sets it aside unread.
    explicit Spool(std::string folder, int64_t maxBytes = INT64_MAX);
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Creates the folder (mode 0750, parents as needed) and checks that a
    // file can be written in it. False, with one error line naming the call
    // and the reason, when it cannot be used; batches an earlier run left in
    // it then stay there untouched, with a warning that counts them.
    bool open();

    // Every batch of the folder whose header and size are sound, oldest
    // first; other files are moved aside with a warning each. Reads only
    // the headers and keys. Call once, after open().
    std::vector<SpoolEntry> scan();

    // Writes `batch` as the newest file. False, with an error line, when the
    // file could not be written completely (nothing is left behind then).
    bool write(const EncodedBatch& batch, SpoolEntry& entry);

    // Reads the batch of `entry` back, checking its body. False when the
    // file is gone or bad; a bad file is moved aside with a warning.
    bool read(const SpoolEntry& entry, EncodedBatch& batch);

    // Removes the file of a batch the collector has, or one dropped.
    void remove(const SpoolEntry& entry);

    // Size of one batch's file: what it counts against the spool bound.
    static int64_t fileSize(const EncodedBatch& batch);

    const std::string& folder() const { return folder_; }

private:
    // Judges the file `name` of `fileBytes` bytes by its size and header;
    // fills `entry` (but fileName) from the header and key. `why` says what
    // is wrong when false.
    bool readHead(const std::string& name, int64_t fileBytes, SpoolEntry& entry, std::string& why) const;
    // Checks a whole file's content; fills `entry` (but fileName) and, when
    // given, `batch`. `why` says what is wrong when false.
    static bool decode(const std::string& content, SpoolEntry& entry, EncodedBatch* batch, std::string& why);
    // The warning for batches an earlier run left in a folder that cannot
    // be used now; none when there are none.
    void warnLeftBehind() const;
    void moveAside(const std::string& fileName, const std::string& why);
    void trimBadFolder();

    std::string folder_;
    int64_t maxBytes_;  // no file larger holds a batch worth keeping
    uint64_t nextSequence_ = 1;  // of the next file written
};

#endif
