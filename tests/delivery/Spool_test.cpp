// The spool's files: what is written is read back byte for byte, names sort
// oldest first across restarts, the key never becomes a path, and every kind
// of damaged file is moved aside without stopping the scan.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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
    const std::vector<SpoolEntry> entries = spool.scan();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(5, entries[0].id);
    EXPECT_EQ(std::vector<std::string>{"0000000000000005-5.kbatch"}, namesIn(folder));
    std::vector<std::string> moved;
    for (const Case& c : cases) moved.push_back(c.name);
    std::sort(moved.begin(), moved.end());
    EXPECT_EQ(moved, namesIn(folder + "/bad"));
    const std::string log = TestLog::instance().since(mark);
    EXPECT_EQ(cases.size(), kelvo_test::countOccurrences(log, "WARN Spool file "));
    EXPECT_NE(std::string::npos, log.find("checksum mismatch")) << log;
    EXPECT_NE(std::string::npos, log.find("truncated")) << log;

    // The next file written continues after the highest number seen.
    SpoolEntry next;
    ASSERT_TRUE(spool.write(makeBatch(10, "k"), next));
    EXPECT_EQ("0000000000000006-10.kbatch", next.fileName);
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
