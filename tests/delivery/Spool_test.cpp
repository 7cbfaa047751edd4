// The spool's files: what is written is read back byte for byte, names sort
// oldest first across restarts, the key never becomes a path, every kind of
// damaged file is moved aside without stopping the scan (a huge one without
// being read), and batches in a folder that cannot be written are counted.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "delivery/Spool.h"
#include "rawdata.pb.h"
#include "support/TestSupport.h"

using kelvo_test::TempDir;
using kelvo_test::TestLog;

namespace {

EncodedBatch makeBatch(int64_t id, const std::string& appKey, int records = 1, size_t padding = 0) {
    org::kelvo::buffer::RawData data;
    data.set_id(id);
    data.set_agentid("agent-" + std::string(padding, 'p'));
    EncodedBatch batch;
    batch.appKey = appKey;
    batch.id = id;
    batch.records = records;
    batch.bytes = data.SerializeAsString();
    return batch;
}

// The process's peak resident memory (VmHWM), in KiB.
long peakResidentKib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmHWM:") == 0) return std::stol(line.substr(6));
    return -1;
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(Spool, BatchesComeBackOldestFirstAndUnchangedAfterARestart) {
    TempDir dir;
    const std::string folder = dir.path() + "/deep/spool";
    // A hostile key: separators, dots and a NUL must stay inside the file.
    const std::string hostileKey = std::string("../../etc/x\0y/", 14);
    std::vector<EncodedBatch> written = {makeBatch(7, "shop"), makeBatch(3, hostileKey, 12), makeBatch(9, "")};
    {
        Spool spool(folder);
        ASSERT_TRUE(spool.open());
        struct stat info {};
        ASSERT_EQ(0, stat(folder.c_str(), &info));
        EXPECT_EQ(0750u, info.st_mode & 0777);
        ASSERT_TRUE(spool.scan().empty());
        for (const EncodedBatch& batch : written) {
            SpoolEntry entry;
            ASSERT_TRUE(spool.write(batch, entry));
            EXPECT_EQ(Spool::fileSize(batch), entry.fileBytes);
        }
    }
    // Only the three batch files: no temporary left behind, nothing outside.
    EXPECT_EQ(3u, namesIn(folder).size());
    EXPECT_FALSE(kelvo_test::fileExists(dir.path() + "/etc"));

    Spool reopened(folder);
    ASSERT_TRUE(reopened.open());
    const std::vector<SpoolEntry> entries = reopened.scan();
    ASSERT_EQ(3u, entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(written[i].id, entries[i].id);
        EXPECT_EQ(written[i].appKey, entries[i].appKey);
        EXPECT_EQ(written[i].records, entries[i].records);
        EncodedBatch back;
        ASSERT_TRUE(reopened.read(entries[i], back));
        EXPECT_EQ(written[i].bytes, back.bytes);
        EXPECT_EQ(written[i].appKey, back.appKey);
    }
    // A batch written after the restart sorts after the older ones.
    SpoolEntry newer;
    ASSERT_TRUE(reopened.write(makeBatch(1, "shop"), newer));
    EXPECT_GT(newer.fileName, entries.back().fileName);
    reopened.remove(entries[0]);
    EXPECT_EQ(3u, namesIn(folder).size());
}

// The check sum in a file's header is the standard CRC-32 of its key and
// bytes, so files written by any earlier agent are still read: "12345" and
// "6789" give the standard check value of "123456789".
TEST(Spool, TheFileCheckSumIsTheStandardCrc32OfKeyAndBytes) {
    TempDir dir;
    Spool spool(dir.path());
    ASSERT_TRUE(spool.open());
    EncodedBatch batch;
    batch.appKey = "12345";
    batch.id = 1;
    batch.records = 1;
    batch.bytes = std::string("6789");
    SpoolEntry entry;
    ASSERT_TRUE(spool.write(batch, entry));
    const std::vector<std::string> names = namesIn(dir.path());
    ASSERT_EQ(1u, names.size());
    const std::string content = kelvo_test::readFile(dir.path() + "/" + names[0]);
    ASSERT_GE(content.size(), 40u);
    EXPECT_EQ(std::string("\x26\x39\xF4\xCB", 4), content.substr(36, 4)) << "0xCBF43926, little-endian";
}

TEST(Spool, DamagedFilesAreMovedAsideAndTheScanGoesOn) {
    TempDir dir;
    const std::string folder = dir.file("spool");
    std::string good;
    std::string goodName;
    std::string notABatch;  // sound header and checksum around bytes that are no RawData
    {
        Spool spool(folder);
        ASSERT_TRUE(spool.open());
        SpoolEntry entry;
        ASSERT_TRUE(spool.write(makeBatch(5, "k", 1, 200), entry));
        goodName = entry.fileName;
        good = kelvo_test::readFile(folder + "/" + goodName);
        EncodedBatch garbage = makeBatch(9, "k");
        garbage.bytes = "\xff\xff\xff not a batch";
        ASSERT_TRUE(spool.write(garbage, entry));
        notABatch = kelvo_test::readFile(folder + "/" + entry.fileName);
        unlink((folder + "/" + entry.fileName).c_str());
    }
    std::string flipped = good;
    flipped[flipped.size() - 3] ^= 0x40;
    std::string otherVersion = good;
    otherVersion[8] = 2;
    struct Case {
        const char* name;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"0000000000000001-1.kbatch", good.substr(0, 20)},                // cut inside the header
        {"0000000000000002-2.kbatch", good.substr(0, good.size() - 10)},  // cut inside the batch
        {"0000000000000003-3.kbatch", good + "tail"},                     // longer than it says
        {"0000000000000004-4.kbatch", "garbage that is not a spool file at all, not even close"},
        {"0000000000000006-6.kbatch", flipped},     // checksum mismatch
        {"0000000000000007-7.kbatch", otherVersion},
        {"0000000000000009-9.kbatch", notABatch},
        {"0000000000000008-8.kbatch", ""},          // empty
        {"notes.txt", good},                       // not a spool name
    };
    for (const Case& c : cases) kelvo_test::writeFile(folder + "/" + c.name, c.content);
    ASSERT_EQ("0000000000000001-5.kbatch", goodName);
    std::rename((folder + "/" + goodName).c_str(), (folder + "/0000000000000005-5.kbatch").c_str());

    const size_t mark = TestLog::instance().mark();
    Spool spool(folder);
    ASSERT_TRUE(spool.open());
    // The scan judges headers and sizes; a body is checked when its batch
    // is read for sending: the checksum mismatch and the bytes that are no
    // RawData show then.
    const std::vector<SpoolEntry> entries = spool.scan();
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ("0000000000000005-5.kbatch", entries[0].fileName);
    EXPECT_EQ("0000000000000006-6.kbatch", entries[1].fileName);
    EXPECT_EQ("0000000000000009-9.kbatch", entries[2].fileName);
    EncodedBatch batch;
    EXPECT_TRUE(spool.read(entries[0], batch));
    EXPECT_FALSE(spool.read(entries[1], batch));
    EXPECT_FALSE(spool.read(entries[2], batch));
    EXPECT_EQ(std::vector<std::string>{"0000000000000005-5.kbatch"}, namesIn(folder));
    std::vector<std::string> moved;
    for (const Case& c : cases) moved.push_back(c.name);
    std::sort(moved.begin(), moved.end());
    EXPECT_EQ(moved, namesIn(folder + "/bad"));
    const std::string log = TestLog::instance().since(mark);
    EXPECT_EQ(cases.size(), kelvo_test::countOccurrences(log, "WARN Spool file "));
    EXPECT_NE(std::string::npos, log.find("0000000000000006-6.kbatch is unusable (checksum mismatch)")) << log;
    EXPECT_NE(std::string::npos, log.find("0000000000000009-9.kbatch is unusable (does not hold a complete batch 9)"))
        << log;
    EXPECT_NE(std::string::npos, log.find("truncated")) << log;

    // The next file written continues after the highest number the scan
    // took.
    SpoolEntry next;
    ASSERT_TRUE(spool.write(makeBatch(10, "k"), next));
    EXPECT_EQ("0000000000000010-10.kbatch", next.fileName);
}

TEST(Spool, BadFolderKeepsOnlyTheNewestHundred) {
    TempDir dir;
    const std::string folder = dir.file("spool");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0750));
    ASSERT_EQ(0, mkdir((folder + "/bad").c_str(), 0750));
    for (int i = 0; i < Spool::kMaxBadFiles; ++i) {
        const std::string path = folder + "/bad/old-" + std::to_string(i);
        kelvo_test::writeFile(path, "x");
        struct timespec times[2] = {{1000 + i, 0}, {1000 + i, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    kelvo_test::writeFile(folder + "/junk", "x");
    Spool spool(folder);
    ASSERT_TRUE(spool.open());
    EXPECT_TRUE(spool.scan().empty());
    const std::vector<std::string> bad = namesIn(folder + "/bad");
    EXPECT_EQ(static_cast<size_t>(Spool::kMaxBadFiles), bad.size());
    EXPECT_EQ(bad.end(), std::find(bad.begin(), bad.end(), "old-0"));
    EXPECT_NE(bad.end(), std::find(bad.begin(), bad.end(), "junk"));
}

TEST(Spool, AFolderThatCannotBeMadeIsReportedOnce) {
    TempDir dir;
    // Under a regular file: no mkdir can succeed, whoever runs the test.
    kelvo_test::writeFile(dir.file("file"), "x");
    const size_t mark = TestLog::instance().mark();
    Spool spool(dir.file("file") + "/spool");
    EXPECT_FALSE(spool.open());
    const std::string log = TestLog::instance().since(mark);
    EXPECT_EQ(1u, kelvo_test::countOccurrences(log, "ERROR ")) << log;
    EXPECT_NE(std::string::npos, log.find("mkdir: Not a directory")) << log;
}

// A stray file of 600 MB with a spool name once took the agent past 1 GB at
// start. Files larger than the spool may hold, or than their header says,
// are set aside on their size and header alone. The files are sparse, so
// the test costs no disk.
TEST(Spool, HugeFilesAreSetAsideWithoutBeingRead) {
    TempDir dir;
    const std::string folder = dir.file("spool");
    const int64_t bound = 64LL << 20;
    std::string good;
    {
        Spool spool(folder);
        ASSERT_TRUE(spool.open());
        SpoolEntry entry;
        ASSERT_TRUE(spool.write(makeBatch(2, "k"), entry));
        good = kelvo_test::readFile(folder + "/" + entry.fileName);
    }
    // Over the bound: nothing in it is looked at.
    const std::string overBound = folder + "/0000000000000003-3.kbatch";
    // Under the bound, with a sound header whose lengths end long before it.
    const std::string longerThanSaid = folder + "/0000000000000004-4.kbatch";
    kelvo_test::writeFile(overBound, "");
    kelvo_test::writeFile(longerThanSaid, good);
    ASSERT_EQ(0, truncate(overBound.c_str(), 1LL << 30));
    ASSERT_EQ(0, truncate(longerThanSaid.c_str(), bound - 1));

    const size_t mark = TestLog::instance().mark();
    // The peak from here on: 5 resets the process's high-water mark.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long peakBefore = peakResidentKib();
    Spool spool(folder, bound);
    ASSERT_TRUE(spool.open());
    const std::vector<SpoolEntry> entries = spool.scan();
    const long peakAfter = peakResidentKib();
    const std::string log = TestLog::instance().since(mark);

    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(2, entries[0].id);
    EXPECT_LT(peakAfter - peakBefore, 16 * 1024) << "KiB";
    EXPECT_EQ((std::vector<std::string>{"0000000000000003-3.kbatch", "0000000000000004-4.kbatch"}),
              namesIn(folder + "/bad"));
    EXPECT_NE(std::string::npos, log.find("0000000000000003-3.kbatch is unusable (larger than spool_max_bytes (1073741824 bytes))")) << log;
    EXPECT_NE(std::string::npos, log.find("0000000000000004-4.kbatch is unusable (truncated or too long (" +
                                          std::to_string(bound - 1) + " bytes"))
        << log;
}

// A folder that cannot be written (here a read-only bind mount in a mount
// namespace of a child process) is not used; what an earlier run left in it
// is named and counted, and left as it is.
TEST(Spool, BatchesInAFolderThatCannotBeWrittenAreCountedAndLeftAlone) {
    TempDir dir;
    const std::string folder = dir.file("spool");
    {
        Spool spool(folder);
        ASSERT_TRUE(spool.open());
        SpoolEntry entry;
        ASSERT_TRUE(spool.write(makeBatch(1, "a"), entry));
        ASSERT_TRUE(spool.write(makeBatch(2, "b"), entry));
    }
    kelvo_test::writeFile(folder + "/notes.txt", "not a batch");
    const std::vector<std::string> before = namesIn(folder);

    const size_t mark = TestLog::instance().mark();
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0) _exit(10);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(11);
        if (mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(12);
        if (mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) _exit(13);
        Spool spool(folder);
        _exit(spool.open() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) >= 10) GTEST_SKIP() << "no private read-only mount here (step " << WEXITSTATUS(status) << ")";
    EXPECT_EQ(1, WEXITSTATUS(status));
    const std::string log = TestLog::instance().since(mark);

    EXPECT_EQ("ERROR Cannot use the spool folder " + folder + ": open: Read-only file system\n"
              "WARN Spool folder " + folder + " holds 2 batches left by an earlier run; they are not sent while it "
              "cannot be used, and stay there untouched\n",
              log);
    EXPECT_EQ(before, namesIn(folder));
    Spool spool(folder);
    ASSERT_TRUE(spool.open());
    EXPECT_EQ(2u, spool.scan().size());
}
