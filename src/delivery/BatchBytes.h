// BatchBytes: the encoding of one batch, held as a few pieces in order
// rather than one buffer. Batch assembly encodes a large batch onto blocks
// of a MiB; the blocks become the pieces as they are, so the bytes are
// written once and never copied into one buffer of the batch's whole size
// (hundreds of MB for a long cycle, faulted in page by page). Whoever sends
// or stores the bytes reads them piece by piece (read, forEachPiece).
//
// Plain value, moved around; copying copies every byte. No thread concerns.
#ifndef KELVO_BATCH_BYTES_H
#define KELVO_BATCH_BYTES_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class BatchBytes {
public:
    BatchBytes() = default;
    // One piece holding `text`.
    explicit BatchBytes(std::string text);
    BatchBytes(const BatchBytes& other);
    BatchBytes& operator=(const BatchBytes& other);
    BatchBytes(BatchBytes&&) noexcept = default;
    BatchBytes& operator=(BatchBytes&&) noexcept = default;
    // The bytes become `text` (one piece).
    BatchBytes& operator=(std::string text);

    // Takes over `size` bytes at the start of `block`, as the next piece.
    void append(std::unique_ptr<uint8_t[]> block, size_t size);
    // A copy of `text`, as the next piece.
    void append(std::string_view text);

    size_t size() const { return total; }
    bool empty() const { return total == 0; }
    // Drops every piece and its memory.
    void clear();
    void swap(BatchBytes& other) noexcept;

    // Calls visit(std::string_view) with each piece, in order.
    template <typename Visit>
    void forEachPiece(Visit visit) const {
        for (const Piece& piece : pieces) visit(piece.view());
    }
    // A reading position: the piece, and the offset in it.
    struct Cursor {
        size_t piece = 0;
        size_t offset = 0;
    };
    // The cursor at byte `position` (at most size()).
    Cursor at(size_t position) const;
    // Copies up to `room` bytes from `cursor` on into `destination` and
    // moves the cursor past them; returns how many (0 at the end).
    size_t read(Cursor& cursor, char* destination, size_t room) const;

    // Every byte in one string: for tests and checks, not for the road.
    std::string flat() const;

    // The same bytes, however they are cut into pieces.
    friend bool operator==(const BatchBytes& a, std::string_view b) { return a.total == b.size() && a.flat() == b; }
    friend bool operator!=(const BatchBytes& a, std::string_view b) { return !(a == b); }
    friend bool operator==(const BatchBytes& a, const BatchBytes& b) { return a == std::string_view(b.flat()); }
    friend bool operator!=(const BatchBytes& a, const BatchBytes& b) { return !(a == b); }

private:
    // A block taken over, or a string of its own.
    struct Piece {
        std::unique_ptr<uint8_t[]> block;
        size_t size = 0;
        std::string text;
        std::string_view view() const {
            return block ? std::string_view(reinterpret_cast<const char*>(block.get()), size) : std::string_view(text);
        }
    };

    std::vector<Piece> pieces;
    size_t total = 0;
};

#endif
