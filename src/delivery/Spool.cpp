/*
 * Stores encoded batches as files and hands them back through entries the caller holds. open()
 * proves the folder writable, scan() turns the files of an earlier run into entries and raises the
 * sequence counter past them; from then on write() makes an entry, read() turns one back into a
 * batch and remove() deletes its file. scan() must come before the first write(), or numbering
 * would restart at 1 among older files. Both ways of reading, the header and key in readHead() and
 * the whole content in decode(), pass through checkHeader(), and a file either one rejects goes to
 * moveAside().
 */
#include "delivery/Spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <climits>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/FileDescriptor.h"
#include "base/Logger.h"
#include "rawdata.pb.h"

namespace {

// An array of eight characters without a terminating zero, so sizeof kMagic is exactly the number
// of bytes on disk.
const char kMagic[8] = {'K', 'L', 'V', 'S', 'P', 'O', 'L', '1'};
const uint32_t kVersion = 1;
// 8 + 4 + 4 + 8 + 4 + 8 + 4: the fields write() puts before the key. checkHeader() reads them at
// fixed offsets, so the two must change together.
const size_t kHeaderBytes = 40;
const char* const kSuffix = ".kbatch";
const char* const kTempPrefix = ".tmp-";
const char* const kBadFolder = "bad";

bool writePieces(FileDescriptor& file, const BatchBytes& bytes) {
    bool written = true;
    // The callback cannot stop the walk, so after a failed write the flag makes the remaining
    // calls do nothing, and no later piece lands behind a gap.
    bytes.forEachPiece([&](std::string_view piece) {
        if (written) written = file.writeAll(piece.data(), piece.size());
    });
    return written;
}

struct DirCloser {
    // unique_ptr skips its deleter for a null pointer, so a failed opendir() never reaches
    // closedir().
    void operator()(DIR* dir) const { closedir(dir); }
};

// The standard CRC-32 (zlib's), continued from `crc` (0 to start). Named
// apart from zlib's own crc32, whose length is 32 bits.
uint32_t continueCrc(uint32_t crc, const char* data, size_t size) {
    return static_cast<uint32_t>(::crc32_z(crc, reinterpret_cast<const Bytef*>(data), size));
}

void putLE(std::string& out, uint64_t value, int bytes) {
    // Lowest byte first whatever the host's byte order: 0x0102 in 4 bytes becomes 02 01 00 00.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

uint64_t getLE(const std::string& in, size_t at, int bytes) {
    uint64_t value = 0;
    // The step through uint8_t matters where char is signed: a byte 0xFF would otherwise widen to
    // all ones and overwrite the higher bytes. The caller must make sure that `at + bytes` lies
    // within the string.
    for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
    return value;
}

// What the first kHeaderBytes of a file say about the rest.
struct Header {
    uint64_t keyBytes = 0;
    uint64_t batchBytes = 0;
    int64_t id = 0;
    int records = 0;
    uint32_t crc = 0;
};

// Checks the header at the start of `head` (at least kHeaderBytes) of a file
// of `fileBytes` bytes: magic, version, and lengths that add up to the size.
// `why` says what is wrong when false.
bool checkHeader(const std::string& head, uint64_t fileBytes, Header& header, std::string& why) {
    if (head.compare(0, sizeof kMagic, kMagic, sizeof kMagic) != 0) {
        why = "not a spool file (unknown magic)";
        return false;
    }
    const uint64_t version = getLE(head, 8, 4);
    if (version != kVersion) {
        why = "unknown format version " + std::to_string(version);
        return false;
    }
    header.keyBytes = getLE(head, 12, 4);
    header.batchBytes = getLE(head, 28, 8);
    // Compared without adding, so that hostile lengths cannot wrap.
    const uint64_t body = fileBytes - kHeaderBytes;
    // A file of 100 bytes has a body of 60, so a key of 10 demands a batch of exactly 50. Testing
    // the key first keeps the subtraction from going below zero. The INT_MAX limit is there
    // because decode() passes the batch length to protobuf as an int.
    if (header.keyBytes > body || header.batchBytes != body - header.keyBytes ||
        header.batchBytes > static_cast<uint64_t>(INT_MAX)) {
        why = "truncated or too long (" + std::to_string(fileBytes) + " bytes, header says " +
              std::to_string(header.keyBytes) + " + " + std::to_string(header.batchBytes) + " after the header)";
        return false;
    }
    header.id = static_cast<int64_t>(getLE(head, 16, 8));
    // Narrowed through int32_t so that a count written as a negative number comes back negative,
    // not as a huge positive one.
    header.records = static_cast<int>(static_cast<int32_t>(getLE(head, 24, 4)));
    header.crc = static_cast<uint32_t>(getLE(head, 36, 4));
    return true;
}

// `size` bytes of `file` from `offset` into `out`; false with errno set on
// failure, or with errno 0 when the file ends first.
bool readAt(int file, uint64_t offset, size_t size, std::string& out) {
    out.assign(size, '\0');
    size_t done = 0;
    while (done < size) {
        // pread may return fewer bytes than asked for, so each round continues at `offset + done`.
        // A size of 0 skips the loop and succeeds, which is how an empty key is read.
        const ssize_t n = ::pread(file, &out[done], size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // End of file leaves errno as it was, so it is cleared here to let readHead() tell a
            // short file from a failed read. `out` is then cut to the bytes that did arrive, whose
            // number goes into the message.
            if (n == 0) errno = 0;
            out.resize(done);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Whole content of a file; false with errno set on failure.
bool readAll(const std::string& path, std::string& content) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return false;
    content.clear();
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        content.append(buffer, static_cast<size_t>(n));
    }
}

bool syncFolder(const std::string& folder) {
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.get() >= 0 && fsync(dir.get()) == 0;
}

// Names in `folder` (no dot entries), or none when it cannot be read.
std::vector<std::string> listFolder(const std::string& folder) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
    if (!dir) return names;
    // The name is copied at once because the next readdir() may overwrite the entry. Names come in
    // no particular order; scan() sorts them itself.
    while (dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    return names;
}

// The sequence number of a spool file name, or 0 when the name is not one.
uint64_t sequenceOf(const std::string& name) {
    const size_t suffix = std::strlen(kSuffix);
    // The shortest valid name has 16 digits, a dash, one character of id and the suffix, 25
    // characters in all: "0000000000000042-7.kbatch" gives 42. The id part is not checked. Sixteen
    // digits cannot overflow 64 bits, and 0 is free to mean "not one" because numbering starts at
    // 1.
    if (name.size() < 18 + suffix || name[16] != '-' ||
        name.compare(name.size() - suffix, suffix, kSuffix) != 0)
        return 0;
    uint64_t sequence = 0;
    for (size_t i = 0; i < 16; ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        sequence = sequence * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    return sequence;
}

// mkdir -p, the last folder with `mode`. False with errno set.
bool makeFolders(const std::string& path, mode_t mode) {
    // The search starts at 1 so that the leading slash of an absolute path is not taken for an
    // empty parent. For "/a/b/c" the loop makes "/a" and "/a/b", and the last folder is left to
    // the call with `mode`.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        const std::string parent = path.substr(0, at);
        if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
    struct stat info {};
    // mkdir reports EEXIST for a plain file too, so the type is checked separately. stat follows
    // links, so a link to a folder is accepted.
    if (stat(path.c_str(), &info) != 0) return false;
    if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

}  // namespace

// Trailing slashes are cut ("/a/b//" becomes "/a/b", while "/" stays). With one left,
// makeFolders() would take the spool folder for a parent and create it with 0755 instead of the
// mode asked for.
Spool::Spool(std::string folder, int64_t maxBytes) : folder_(std::move(folder)), maxBytes_(maxBytes) {
    while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
}

bool Spool::open() {
    Logger* log = Logger::getInstance();
    if (!makeFolders(folder_, 0750)) {
        log->error("Cannot use the spool folder %s: mkdir: %s", folder_.c_str(), std::strerror(errno));
        warnLeftBehind();
        return false;
    }
    // Being able to create the folder does not prove that files can be
    // written in it (read-only mount, another owner): try one.
    const std::string probe = folder_ + "/" + kTempPrefix + "probe";
    {
        // The probe carries the temporary prefix, so one left by a crash before the unlink is
        // cleared by the next scan(). The inner block closes it before it is unlinked.
        FileDescriptor file(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
        if (file.get() < 0) {
            log->error("Cannot use the spool folder %s: open: %s", folder_.c_str(), std::strerror(errno));
            warnLeftBehind();
            return false;
        }
    }
    unlink(probe.c_str());
    return true;
}

std::vector<SpoolEntry> Spool::scan() {
    Logger* log = Logger::getInstance();
    std::vector<std::string> names = listFolder(folder_);
    // Sorting by name is sorting by age only because the numbers are padded with zeros: unpadded,
    // 10 would come before 9.
    std::sort(names.begin(), names.end());
    std::vector<SpoolEntry> entries;
    for (const std::string& name : names) {
        const std::string path = folder_ + "/" + name;
        struct stat info {};
        // lstat does not follow links, so a link, even to a folder or a good batch, gets past this
        // line and is moved aside below as not a regular file.
        if (lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;  // bad/ among them
        if (name.compare(0, std::strlen(kTempPrefix), kTempPrefix) == 0) {
            // A write cut short by a crash: that batch was never counted as kept.
            log->info("Removing the unfinished spool file %s", path.c_str());
            unlink(path.c_str());
            continue;
        }
        const uint64_t sequence = sequenceOf(name);
        if (sequence == 0 || !S_ISREG(info.st_mode)) {
            moveAside(name, "not a spool file");
            continue;
        }
        SpoolEntry entry;
        std::string why;
        if (!readHead(name, static_cast<int64_t>(info.st_size), entry, why)) {
            moveAside(name, why);
            continue;
        }
        entry.fileName = name;
        entries.push_back(std::move(entry));
        // With files 3 and 7 accepted, the next one written is 8. New names therefore sort after
        // the kept ones, and the rename in write(), which replaces an existing target without
        // notice, cannot hit one of them.
        nextSequence_ = std::max(nextSequence_, sequence + 1);
    }
    return entries;
}

bool Spool::readHead(const std::string& name, int64_t fileBytes, SpoolEntry& entry, std::string& why) const {
    if (fileBytes > maxBytes_) {
        why = "larger than spool_max_bytes (" + std::to_string(fileBytes) + " bytes)";
        return false;
    }
    FileDescriptor file(::open((folder_ + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        why = std::string("open: ") + std::strerror(errno);
        return false;
    }
    std::string head;
    if (!readAt(file.get(), 0, kHeaderBytes, head)) {
        why = errno != 0 ? std::string("read: ") + std::strerror(errno)
                         : "shorter than its header (" + std::to_string(head.size()) + " bytes)";
        return false;
    }
    Header header;
    if (!checkHeader(head, static_cast<uint64_t>(fileBytes), header, why)) return false;
    if (!readAt(file.get(), kHeaderBytes, static_cast<size_t>(header.keyBytes), entry.appKey)) {
        // checkHeader() has already found room for the key within the size scan() measured, so an
        // early end here means the file got smaller since.
        why = std::string("read: ") + (errno != 0 ? std::strerror(errno) : "the file shrank");
        return false;
    }
    entry.id = header.id;
    entry.records = header.records;
    entry.fileBytes = fileBytes;
    return true;
}

int64_t Spool::fileSize(const EncodedBatch& batch) {
    return static_cast<int64_t>(kHeaderBytes + batch.appKey.size() + batch.bytes.size());
}

bool Spool::write(const EncodedBatch& batch, SpoolEntry& entry) {
    Logger* log = Logger::getInstance();
    char name[64];
    // Sequence 42 and id 7 give "0000000000000042-7.kbatch", the form sequenceOf() takes apart.
    // Even two 20-character numbers need only 49 bytes with the terminating zero.
    std::snprintf(name, sizeof name, "%016" PRIu64 "-%" PRId64 "%s", nextSequence_, batch.id, kSuffix);
    const std::string path = folder_ + "/" + name;
    // The temporary file sits in the same folder because rename cannot cross file systems.
    const std::string temporary = folder_ + "/" + kTempPrefix + name;

    std::string header;
    header.reserve(kHeaderBytes + batch.appKey.size());
    header.append(kMagic, sizeof kMagic);
    putLE(header, kVersion, 4);
    putLE(header, batch.appKey.size(), 4);
    putLE(header, static_cast<uint64_t>(batch.id), 8);
    putLE(header, static_cast<uint32_t>(batch.records), 4);
    putLE(header, batch.bytes.size(), 8);
    // The checksum runs over the key and then on through each piece, which gives the same value as
    // one pass over the joined bytes; decode() relies on that. The header fields are not part of
    // it.
    uint32_t crc = continueCrc(0, batch.appKey.data(), batch.appKey.size());
    batch.bytes.forEachPiece([&crc](std::string_view piece) { crc = continueCrc(crc, piece.data(), piece.size()); });
    putLE(header, crc, 4);
    header += batch.appKey;

    const char* failedCall = nullptr;
    {
        FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
        if (file.get() < 0)
            failedCall = "open";
        else if (!file.writeAll(header.data(), header.size()) || !writePieces(file, batch.bytes))
            failedCall = "write";
        else if (fsync(file.get()) != 0)
            failedCall = "fsync";
    }
    // Only a file already flushed and closed gets its final name; renamed earlier, a crash could
    // leave that name on incomplete data.
    if (failedCall == nullptr && rename(temporary.c_str(), path.c_str()) != 0) failedCall = "rename";
    if (failedCall != nullptr) {
        // Saved first, since unlink may change errno before the message is built.
        const int error = errno;
        unlink(temporary.c_str());
        log->error("Cannot write the spool file %s: %s: %s", path.c_str(), failedCall, std::strerror(error));
        return false;
    }
    // The rename is durable only once the folder itself is on disk.
    if (!syncFolder(folder_))
        log->warn("Spool folder %s: fsync: %s", folder_.c_str(), std::strerror(errno));
    // The number is used up only on success, so a failed write leaves it for the next batch. A
    // failed folder flush still counts as success: the whole file is in place under its name.
    ++nextSequence_;
    entry.fileName = name;
    entry.appKey = batch.appKey;
    entry.id = batch.id;
    entry.records = batch.records;
    entry.fileBytes = fileSize(batch);
    return true;
}

bool Spool::read(const SpoolEntry& entry, EncodedBatch& batch) {
    std::string content;
    // A file that cannot be read stays where it is; only one whose content fails decode() is moved
    // aside.
    if (!readAll(folder_ + "/" + entry.fileName, content)) {
        Logger::getInstance()->warn("Cannot read the spool file %s/%s: open: %s; the batch is lost",
                                    folder_.c_str(), entry.fileName.c_str(), std::strerror(errno));
        return false;
    }
    SpoolEntry found;
    std::string why;
    if (!decode(content, found, &batch, why)) {
        moveAside(entry.fileName, why);
        return false;
    }
    return true;
}

void Spool::remove(const SpoolEntry& entry) {
    const std::string path = folder_ + "/" + entry.fileName;
    // ENOENT is no error here: the file may be gone already, for instance because read() moved it
    // aside.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        Logger::getInstance()->warn("Cannot remove the spool file %s: unlink: %s", path.c_str(),
                                    std::strerror(errno));
}

bool Spool::decode(const std::string& content, SpoolEntry& entry, EncodedBatch* batch, std::string& why) {
    // Must precede checkHeader(), which subtracts the header size unsigned: 39 bytes would give a
    // body of 2^64 - 1.
    if (content.size() < kHeaderBytes) {
        why = "shorter than its header (" + std::to_string(content.size()) + " bytes)";
        return false;
    }
    Header header;
    if (!checkHeader(content, content.size(), header, why)) return false;
    const uint64_t keyBytes = header.keyBytes;
    const uint64_t batchBytes = header.batchBytes;
    const uint32_t crc = continueCrc(0, content.data() + kHeaderBytes, content.size() - kHeaderBytes);
    if (crc != header.crc) {
        why = "checksum mismatch";
        return false;
    }
    entry.appKey = content.substr(kHeaderBytes, keyBytes);
    entry.id = header.id;
    entry.records = header.records;
    entry.fileBytes = static_cast<int64_t>(content.size());
    const size_t at = kHeaderBytes + keyBytes;
    org::kelvo::buffer::RawData data;
    // The parsed message serves only as a check. Comparing its id with the header's ties the two
    // together, since the checksum leaves the header out.
    if (!data.ParseFromArray(content.data() + at, static_cast<int>(batchBytes)) || !data.IsInitialized() ||
        data.id() != entry.id) {
        why = "does not hold a complete batch " + std::to_string(entry.id);
        return false;
    }
    // Filled only after every check has passed, so a failed read leaves the caller's batch
    // unchanged. The bytes are copied from the file rather than encoded again, so they stay
    // identical to what was written.
    if (batch != nullptr) {
        batch->appKey = entry.appKey;
        batch->id = entry.id;
        batch->records = entry.records;
        batch->bytes = content.substr(at, batchBytes);
    }
    return true;
}

void Spool::warnLeftBehind() const {
    size_t batches = 0;
    for (const std::string& name : listFolder(folder_)) {
        struct stat info {};
        // Counts by name and file type without opening anything, so files that scan() would reject
        // for their header are included. A folder that cannot be listed gives no names and hence
        // no warning.
        if (sequenceOf(name) != 0 && lstat((folder_ + "/" + name).c_str(), &info) == 0 && S_ISREG(info.st_mode))
            ++batches;
    }
    if (batches == 0) return;
    Logger::getInstance()->warn(
        "Spool folder %s holds %zu batches left by an earlier run; they are not sent while it cannot be used, and "
        "stay there untouched",
        folder_.c_str(), batches);
}

void Spool::moveAside(const std::string& fileName, const std::string& why) {
    Logger* log = Logger::getInstance();
    const std::string bad = folder_ + "/" + kBadFolder;
    const std::string from = folder_ + "/" + fileName;
    // Made on first need; EEXIST is the usual case afterwards. If the name belongs to a plain
    // file, the rename below fails and the spool file is removed instead.
    if (mkdir(bad.c_str(), 0750) != 0 && errno != EEXIST) {
        log->warn("Spool file %s is unusable (%s); mkdir %s: %s; removing it", from.c_str(), why.c_str(),
                  bad.c_str(), std::strerror(errno));
        // Removed rather than left, or each later scan would meet the same file again.
        unlink(from.c_str());
        return;
    }
    // Replaces a file of the same name in the bad folder. The modification time survives a rename,
    // so trimBadFolder() judges age by when the content was last written, not by when it was set
    // aside.
    if (rename(from.c_str(), (bad + "/" + fileName).c_str()) != 0) {
        log->warn("Spool file %s is unusable (%s); rename: %s; removing it", from.c_str(), why.c_str(),
                  std::strerror(errno));
        unlink(from.c_str());
        return;
    }
    log->warn("Spool file %s is unusable (%s); moved to %s", from.c_str(), why.c_str(), bad.c_str());
    trimBadFolder();
}

void Spool::trimBadFolder() {
    const std::string bad = folder_ + "/" + kBadFolder;
    struct Aged {
        int64_t mtime;
        std::string name;
        bool operator<(const Aged& other) const {
            // Times are whole seconds, so files of the same second are ordered by name, which for
            // spool names means by sequence number.
            return mtime != other.mtime ? mtime < other.mtime : name < other.name;
        }
    };
    std::vector<Aged> files;
    for (const std::string& name : listFolder(bad)) {
        struct stat info {};
        if (lstat((bad + "/" + name).c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
            files.push_back(Aged{static_cast<int64_t>(info.st_mtime), name});
    }
    if (files.size() <= static_cast<size_t>(kMaxBadFiles)) return;
    std::sort(files.begin(), files.end());
    // With 103 files the loop removes indexes 0, 1 and 2, the oldest, and leaves 100. Folders were
    // not collected above, so they neither count nor get removed.
    for (size_t i = 0; i + kMaxBadFiles < files.size(); ++i) unlink((bad + "/" + files[i].name).c_str());
}
