// A whole buffer written through short writes, and a write that fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "base/FileDescriptor.h"
#include "support/TestSupport.h"

// Sends 1 MiB through a pipe to a thread that drains it in pieces of at most 4096 bytes, then
// compares both sides; a second test expects a write to a read-only descriptor to fail.
TEST(FileDescriptor, WritesAWholeBufferThroughAPipeThatTakesLessAtATime) {
    int ends[2];
    ASSERT_EQ(0, pipe(ends));
    FileDescriptor readEnd(ends[0]);
    std::string sent(1 << 20, '\0');
    // The pattern repeats every 251 bytes, which does not divide 4096, so a lost or swapped piece
    // shows in the comparison.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 131 % 251);
    std::string received;
    std::thread reader([&] {
        char piece[4096];
        ssize_t n;
        while ((n = read(readEnd.get(), piece, sizeof piece)) > 0) received.append(piece, static_cast<size_t>(n));
    });
    {
        FileDescriptor writeEnd(ends[1]);
        EXPECT_TRUE(writeEnd.writeAll(sent.data(), sent.size()));
    }  // closed: the reader sees the end
    reader.join();
    EXPECT_TRUE(received == sent);
}

TEST(FileDescriptor, AFailedWriteSaysSoWithErrno) {
    kelvo_test::TempDir dir;
    const std::string path = dir.path() + "/read-only";
    kelvo_test::writeFile(path, "x");
    FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(file.get(), 0);
    // Cleared so that an EBADF left by an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_FALSE(file.writeAll("abc", 3));
    EXPECT_EQ(EBADF, errno);

    FileDescriptor none(-1);  // a failed open: nothing to close
    EXPECT_EQ(-1, none.get());
}
