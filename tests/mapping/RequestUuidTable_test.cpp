// The request-uuid table keeps the most recently used URIs up to its bound.
#include <gtest/gtest.h>

#include <string>

#include "mapping/RequestUuidTable.h"

TEST(RequestUuidTable, ForgetsTheLeastRecentlyUsedBeyondItsBound) {
    RequestUuidTable table(3);
    const std::string a = table.uuidOf("/a");
    const std::string b = table.uuidOf("/b");
    const std::string c = table.uuidOf("/c");
    EXPECT_NE(a, b);
    EXPECT_EQ(3u, table.size());
    // A lookup makes /a the most recent; /b is now the oldest.
    EXPECT_EQ(a, table.uuidOf("/a"));
    const std::string d = table.uuidOf("/d");
    EXPECT_EQ(3u, table.size());
    EXPECT_EQ(a, table.uuidOf("/a"));
    EXPECT_EQ(c, table.uuidOf("/c"));
    EXPECT_EQ(d, table.uuidOf("/d"));
    // /b was forgotten: seen again, it gets a new uuid, and /a (least
    // recently used now) goes.
    const std::string b2 = table.uuidOf("/b");
    EXPECT_NE(b, b2);
    EXPECT_NE(a, table.uuidOf("/a"));
    EXPECT_EQ(3u, table.size());
}

TEST(RequestUuidTable, BoundOfOneAndBelow) {
    for (size_t capacity : {size_t{0}, size_t{1}}) {
        RequestUuidTable table(capacity);
        EXPECT_EQ(1u, table.capacity());
        const std::string first = table.uuidOf("/x");
        EXPECT_EQ(first, table.uuidOf("/x"));
        table.uuidOf("/y");
        EXPECT_EQ(1u, table.size());
        EXPECT_NE(first, table.uuidOf("/x"));
    }
}

TEST(RequestUuidTable, StreamOfNewUrisStaysAtTheBound) {
    RequestUuidTable table(1000);
    std::string hot;
    for (int i = 0; i < 20000; ++i) {
        // One URI used all along survives the churn of one-off ones.
        const std::string& uuid = table.uuidOf("/hot");
        if (hot.empty()) hot = uuid;
        EXPECT_EQ(hot, uuid);
        table.uuidOf("/item/" + std::to_string(i));
        ASSERT_LE(table.size(), 1000u);
    }
    EXPECT_EQ(1000u, table.size());
}
