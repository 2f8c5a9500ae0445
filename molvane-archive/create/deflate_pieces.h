// Raw deflate of one file or of one piece of a big file, so that pieces
// compressed apart, in any order, join into one valid deflate stream: every
// piece but the last ends in a non-final block and an empty stored block
// (the bytes 00 00 FF FF on a byte boundary), as a sync flush ends.
#ifndef MOLVANE_ARCHIVE_DEFLATE_PIECES_H
#define MOLVANE_ARCHIVE_DEFLATE_PIECES_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

struct libdeflate_compressor;

// Leaves what it makes uninitialised, so that a buffer sized to the most
// the library may write maps only the pages it writes.
template <typename T> struct UninitialisedAllocator {
    using value_type = T;
    UninitialisedAllocator() = default;
    template <typename U> explicit UninitialisedAllocator(const UninitialisedAllocator<U> & /*other*/) {}
    T *allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T *place, std::size_t count) { std::allocator<T>().deallocate(place, count); }
    template <typename U> void construct(U *place) { ::new (static_cast<void *>(place)) U; }
    template <typename U, typename... Args> void construct(U *place, Args &&...args)
    {
        ::new (static_cast<void *>(place)) U(std::forward<Args>(args)...);
    }
    template <typename U> bool operator==(const UninitialisedAllocator<U> & /*other*/) const { return true; }
    template <typename U> bool operator!=(const UninitialisedAllocator<U> & /*other*/) const { return false; }
};

// Deflated bytes, written by the library straight into their own buffer,
// which is never filled beforehand.
using DeflatedBytes = std::vector<unsigned char, UninitialisedAllocator<unsigned char>>;

// Big files are cut into pieces of this many bytes (the last one shorter):
// a rule of sizes alone, so that the bytes never depend on the machine.
constexpr std::uint64_t piece_size = std::uint64_t{4} << 20U;

// One thread's compressor at one level (1-12).
class PieceCompressor {
public:
    explicit PieceCompressor(int level);
    ~PieceCompressor();
    PieceCompressor(const PieceCompressor &) = delete;
    PieceCompressor &operator=(const PieceCompressor &) = delete;

    bool ready() const { return compressor_ != nullptr; }

    // Deflates `length` bytes into `out`; a piece that is not `last` is
    // made to continue into the next one. `out` is left empty (its buffer
    // kept, to be used again) where the result would take `most` bytes or
    // more. False only where the library's output cannot be read back as
    // deflate (it never should).
    bool compress(const unsigned char *data, std::size_t length, bool last, DeflatedBytes &out,
                  std::size_t most = SIZE_MAX);

private:
    libdeflate_compressor *compressor_ = nullptr;
};

// Where the final block of a raw deflate stream begins and where its
// end-of-block code ends, in bits from the stream's start. False where the
// bytes are no complete deflate stream.
bool find_final_block(const unsigned char *bytes, std::size_t size, std::uint64_t &final_start,
                      std::uint64_t &final_end);

// The deflate library the tool was built with, for --version.
const char *deflate_library_version();

// The CRC-32 of two pieces joined, from theirs and the second's length.
std::uint32_t crc32_joined(std::uint32_t first, std::uint32_t second, std::uint64_t second_length);

#endif
