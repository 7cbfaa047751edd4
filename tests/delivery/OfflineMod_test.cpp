// Offline storage: the day's file name, the order and form of its lines, the
// folder read afresh from the configuration file, and messages kept in the
// queue when the file cannot be written.
#include "delivery/OfflineMod.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "support/FakeClock.h"
#include "support/TestSupport.h"

using kelvo_test::readFile;
using kelvo_test::TempDir;
using kelvo_test::TestLog;

namespace {

// Builds a local calendar date from a day, a month from 1 to 12 and a full year; std::tm counts
// months from 0 and years from 1900, hence the subtractions. Noon keeps the time well away from
// midnight, and tm_isdst = -1 leaves it to mktime to work out whether summer time applies, so a
// wrong hour cannot move the date.
std::tm date(int day, int month, int year) {
    std::tm value{};
    value.tm_mday = day;
    value.tm_mon = month - 1;
    value.tm_year = year - 1900;
    value.tm_hour = 12;
    value.tm_isdst = -1;
    return value;
}

// Sets the clock to that local time.
void setClock(kelvo_test::FakeClock& clock, std::tm value) {
    // mktime reads the fields as local time and may normalize them, which is why the value is
    // taken by copy. It returns seconds and the clock counts milliseconds.
    clock.millis = static_cast<int64_t>(std::mktime(&value)) * 1000;
}

// A configuration file naming `directory` as the offline folder.
std::string configFor(const TempDir& dir, const std::string& directory) {
    // The file name is fixed, so a second call with the same TempDir rewrites the same
    // configuration file; the test of the re-read folder relies on this.
    const std::string path = dir.file("config.cfg");
    kelvo_test::writeFile(path, "offline_log_dir = \"" + directory + "\";\n");
    return path;
}

}  // namespace

TEST(OfflineFilePath, DayMonthYearWithoutLeadingZerosAfterOneSlash) {
    struct Case {
        std::string directory;
        std::tm date;
        std::string path;
    };
    for (const Case& c : {
             // The slash is added whatever the folder ends with: a trailing slash gives two in a
             // row, and an empty folder gives a path at the root.
             Case{"/tmp/kelvo/offline/", date(5, 3, 2024), "/tmp/kelvo/offline//5-3-2024.txt"},
             Case{"", date(5, 3, 2024), "/5-3-2024.txt"},
             Case{"/var/spool/kelvo", date(31, 12, 1999), "/var/spool/kelvo/31-12-1999.txt"},
             Case{"relative", date(1, 1, 2030), "relative/1-1-2030.txt"},
         })
        EXPECT_EQ(c.path, offline_file_path(c.directory, c.date)) << c.directory;
}

TEST(OfflineMod, AppendsMessagesOldestFirstOnePerLineToTheDaysFile) {
    TempDir dir;
    // The trailing slash makes the logged path contain a double slash. The file system treats that
    // as one, so dir.file() below still finds the same file.
    const std::string folder = dir.path() + "/";
    kelvo_test::FakeClock clock;
    setClock(clock, date(5, 3, 2024));
    OfflineMod offline(clock, configFor(dir, folder));
    const std::string path = folder + "/5-3-2024.txt";

    // The second message holds a line break of its own. It is written unchanged and takes two
    // lines in the file, yet counts as one message in the log.
    std::vector<std::string> queue = {"{\"appkey\":\"a\",\"n\":1}", "{\"n\":2,\n\"x\":\"two lines\"}",
                                      "{\"n\":3}"};
    const size_t mark = TestLog::instance().mark();
    offline.store_data(&queue);
    EXPECT_TRUE(queue.empty());
    std::vector<std::string> next = {"{\"n\":4}"};
    offline.store_data(&next);

    EXPECT_EQ("{\"appkey\":\"a\",\"n\":1}\n{\"n\":2,\n\"x\":\"two lines\"}\n{\"n\":3}\n{\"n\":4}\n",
              readFile(dir.file("5-3-2024.txt")));
    const std::string log = TestLog::instance().since(mark);
    EXPECT_NE(std::string::npos,
              log.find("INFO OFFLINE MODE ->start writing Transaction : 3 in file " + path + "\n"
                       "INFO OFFLINE MODE ->finish writing Transaction : 3 in file " + path + "\n"))
        << log;
    // The count is per call: the second call reports 1, although the file then holds four
    // messages.
    EXPECT_NE(std::string::npos,
              log.find("INFO OFFLINE MODE ->finish writing Transaction : 1 in file " + path + "\n"))
        << log;
}

TEST(OfflineMod, NewDayNewFileAndEmptyQueueStillCreatesIt) {
    TempDir dir;
    kelvo_test::FakeClock clock;
    OfflineMod offline(clock, configFor(dir, dir.path()));

    // 2024 is a leap year, so the 120 seconds added below lead from 23:59 on 29 February to 00:01
    // on 1 March.
    std::tm lateEvening = date(29, 2, 2024);
    lateEvening.tm_hour = 23;
    lateEvening.tm_min = 59;
    setClock(clock, lateEvening);
    std::vector<std::string> queue = {"before midnight"};
    offline.store_data(&queue);
    clock.advanceSeconds(120);
    const size_t mark = TestLog::instance().mark();
    queue = {};
    offline.store_data(&queue);

    EXPECT_EQ("before midnight\n", readFile(dir.file("29-2-2024.txt")));
    EXPECT_TRUE(kelvo_test::fileExists(dir.file("1-3-2024.txt")));
    EXPECT_EQ("", readFile(dir.file("1-3-2024.txt")));
    const std::string log = TestLog::instance().since(mark);
    EXPECT_NE(std::string::npos, log.find("start writing Transaction : 0 in file")) << log;
    EXPECT_NE(std::string::npos, log.find("finish writing Transaction : 0 in file")) << log;
}

TEST(OfflineMod, ReadsTheFolderAfreshAtEveryCall) {
    TempDir config;
    TempDir first;
    TempDir second;
    kelvo_test::FakeClock clock;
    setClock(clock, date(5, 3, 2024));
    OfflineMod offline(clock, configFor(config, first.path()));
    std::vector<std::string> queue = {"one"};
    offline.store_data(&queue);
    // Only the file's content changes; the OfflineMod object stays the same, so the new folder can
    // reach it only by reading the file again.
    configFor(config, second.path());
    queue = {"two"};
    offline.store_data(&queue);
    EXPECT_EQ("one\n", readFile(first.file("5-3-2024.txt")));
    EXPECT_EQ("two\n", readFile(second.file("5-3-2024.txt")));
}

TEST(OfflineMod, UnwritableFileKeepsTheMessagesForTheNextCall) {
    TempDir dir;
    const std::string missing = dir.path() + "/not-yet";
    kelvo_test::FakeClock clock;
    setClock(clock, date(5, 3, 2024));
    OfflineMod offline(clock, configFor(dir, missing));
    const std::string path = missing + "/5-3-2024.txt";

    // A folder that does not exist, and a disk that is full.
    std::vector<std::string> queue = {"m1", "m2", "m3"};
    size_t mark = TestLog::instance().mark();
    offline.store_data(&queue);
    std::string log = TestLog::instance().since(mark);
    EXPECT_EQ((std::vector<std::string>{"m1", "m2", "m3"}), queue);
    EXPECT_NE(std::string::npos,
              log.find("ERROR Cannot open offline file " + path +
                       ": No such file or directory; 3 messages kept for the next cycle\n"))
        << log;
    // The finish line is logged after a failure too, with the number of messages written, here 0.
    EXPECT_NE(std::string::npos,
              log.find("INFO OFFLINE MODE ->finish writing Transaction : 0 in file " + path))
        << log;

    ASSERT_EQ(0, mkdir(missing.c_str(), 0755));
    // Opening /dev/full succeeds and writing to it fails with "No space left on device", so this
    // reaches the write error rather than the open error above.
    ASSERT_EQ(0, symlink("/dev/full", path.c_str()));
    queue.push_back("m4");
    mark = TestLog::instance().mark();
    offline.store_data(&queue);
    log = TestLog::instance().since(mark);
    // The three messages kept from the first call plus m4.
    EXPECT_EQ(4u, queue.size());
    EXPECT_NE(std::string::npos,
              log.find("ERROR Cannot write offline file " + path +
                       ": No space left on device; 4 messages kept for the next cycle\n"))
        << log;
    EXPECT_NE(std::string::npos, log.find("finish writing Transaction : 0 in file")) << log;

    // Once the file can be written, everything kept goes in order.
    ASSERT_EQ(0, unlink(path.c_str()));
    // unlink removed the link, not the device, so the next call can create a regular file in the
    // folder that now exists.
    queue.push_back("m5");
    offline.store_data(&queue);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ("m1\nm2\nm3\nm4\nm5\n", readFile(path));
}

TEST(OfflineMod, MessageCutShortIsTakenOutOfTheFileAndKept) {
    TempDir dir;
    kelvo_test::FakeClock clock;
    setClock(clock, date(5, 3, 2024));
    OfflineMod offline(clock, configFor(dir, dir.path()));
    const std::string path = dir.file("5-3-2024.txt");
    // The file may grow to 12 bytes: two messages fit, the third is cut
    // after two bytes. The limit would also stop the test's own log, so the
    // call runs in a child process that reports how many messages stayed.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default, exceeding the file size limit kills the process with SIGXFSZ. With the
        // signal ignored, the write fails with an error that store_data can handle.
        signal(SIGXFSZ, SIG_IGN);
        // A message and its line break take 5 bytes, so two fill 10 of the 12 and only "cc" of the
        // third fits.
        struct rlimit limit = {12, 12};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::vector<std::string> queue = {"aaaa", "bbbb", "cccc", "dddd"};
        offline.store_data(&queue);
        // _exit ends the child without running destructors or exit handlers, so it does not clean
        // up what the parent still uses, such as the temporary folder. The exit code is the only
        // result handed back: 0 if exactly the cut message and the one after it stayed, in order.
        _exit(queue == std::vector<std::string>{"cccc", "dddd"} ? 0 : 1);
    }
    int status = 0;
    // Waiting for the child also makes sure that its writes are over before the file is read.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The two bytes of the cut message must be gone; otherwise its next attempt would follow a
    // broken fragment.
    EXPECT_EQ("aaaa\nbbbb\n", readFile(path));
}
