/*
 * Holds a batch's bytes as a row of pieces plus a running total that each change to the row
 * updates with it. Appending a block takes its memory over, while appending text or copying
 * another object duplicates the bytes. Reading goes through a cursor kept by the caller, so a
 * const object can serve several independent readers.
 */
#include "delivery/BatchBytes.h"

#include <algorithm>
#include <cstring>
#include <utility>

BatchBytes::BatchBytes(std::string text) { *this = std::move(text); }

BatchBytes::BatchBytes(const BatchBytes& other) { *this = other; }

BatchBytes& BatchBytes::operator=(const BatchBytes& other) {
    // clear() below would drop the source's own bytes before they were copied.
    if (this == &other) return *this;
    clear();
    pieces.reserve(other.pieces.size());
    other.forEachPiece([this](std::string_view piece) { append(piece); });
    return *this;
}

BatchBytes& BatchBytes::operator=(std::string text) {
    clear();
    if (text.empty()) return *this;
    // Taken before the move, which leaves `text` with unspecified contents.
    total = text.size();
    Piece piece;
    piece.text = std::move(text);
    pieces.push_back(std::move(piece));
    return *this;
}

// `block` must not be null when `size` is above 0: view() would fall back to the empty text while
// the total still grew.
void BatchBytes::append(std::unique_ptr<uint8_t[]> block, size_t size) {
    if (size == 0) return;
    Piece piece;
    piece.block = std::move(block);
    piece.size = size;
    pieces.push_back(std::move(piece));
    total += size;
}

void BatchBytes::append(std::string_view text) {
    if (text.empty()) return;
    Piece piece;
    piece.text.assign(text.data(), text.size());
    pieces.push_back(std::move(piece));
    total += text.size();
}

void BatchBytes::clear() {
    // The swap also frees the vector's array, which pieces.clear() would keep.
    std::vector<Piece>().swap(pieces);
    total = 0;
}

void BatchBytes::swap(BatchBytes& other) noexcept {
    pieces.swap(other.pieces);
    std::swap(total, other.total);
}

// With pieces of 4 and 6 bytes, position 7 gives piece 1, offset 3; position 10 gives piece 2,
// offset 0, which is the end.
BatchBytes::Cursor BatchBytes::at(size_t position) const {
    Cursor cursor;
    while (cursor.piece < pieces.size()) {
        const size_t size = pieces[cursor.piece].view().size();
        if (position < size) break;
        position -= size;
        ++cursor.piece;
    }
    cursor.offset = position;
    return cursor;
}

size_t BatchBytes::read(Cursor& cursor, char* destination, size_t room) const {
    size_t copied = 0;
    while (copied < room && cursor.piece < pieces.size()) {
        const std::string_view piece = pieces[cursor.piece].view();
        const size_t n = std::min(room - copied, piece.size() - cursor.offset);
        std::memcpy(destination + copied, piece.data() + cursor.offset, n);
        copied += n;
        cursor.offset += n;
        // Stepping on at once leaves the cursor as at() would build it, never at the end of a
        // piece.
        if (cursor.offset == piece.size()) {
            ++cursor.piece;
            cursor.offset = 0;
        }
    }
    return copied;
}

std::string BatchBytes::flat() const {
    std::string out;
    out.reserve(total);
    forEachPiece([&out](std::string_view piece) { out.append(piece.data(), piece.size()); });
    return out;
}
