#include "delivery/BatchBytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// `text` cut at `cuts`, alternately as blocks taken over and as copies.
BatchBytes piecesOf(const std::string& text, const std::vector<size_t>& cuts) {
    BatchBytes bytes;
    size_t from = 0;
    bool block = false;
    for (size_t cut : cuts) {
        const size_t size = cut - from;
        if (block) {
            std::unique_ptr<uint8_t[]> copy(new uint8_t[size + 1]);
            std::memcpy(copy.get(), text.data() + from, size);
            bytes.append(std::move(copy), size);
        } else {
            bytes.append(std::string_view(text).substr(from, size));
        }
        block = !block;
        from = cut;
    }
    return bytes;
}

}  // namespace

// Every cut, every read size and every starting point give the bytes back
// in order, and a copy owns bytes of its own.
TEST(BatchBytes, ReadsFromAnyPositionAcrossPieces) {
    const std::string text = "the encoding of one batch, in pieces";
    const std::vector<std::vector<size_t>> cutsTable = {
        {text.size()},
        {1, text.size()},
        {3, 4, 4, 20, text.size() - 1, text.size()},  // an empty piece and a last byte of its own
    };
    for (const auto& cuts : cutsTable) {
        const BatchBytes bytes = piecesOf(text, cuts);
        ASSERT_EQ(text.size(), bytes.size());
        EXPECT_TRUE(bytes == text);
        EXPECT_EQ(text, BatchBytes(bytes).flat());
        for (size_t room : {size_t{1}, size_t{5}, size_t{64}}) {
            for (size_t start = 0; start <= text.size(); ++start) {
                BatchBytes::Cursor cursor = bytes.at(start);
                std::string read;
                char piece[64];
                for (size_t n; (n = bytes.read(cursor, piece, room)) > 0;) read.append(piece, n);
                EXPECT_EQ(text.substr(start), read) << "room " << room << ", from " << start;
            }
        }
    }
    BatchBytes emptied = piecesOf(text, {2, text.size()});
    emptied.clear();
    EXPECT_TRUE(emptied.empty());
    BatchBytes::Cursor end = emptied.at(0);
    char byte;
    EXPECT_EQ(0u, emptied.read(end, &byte, 1));
}
