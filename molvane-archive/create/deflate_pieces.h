// Raw deflate of one file or of one piece of a big file, so that pieces
// compressed apart, in any order, join into one valid deflate stream: every
// piece but the last ends in a non-final block and an empty stored block
// (the bytes 00 00 FF FF on a byte boundary), as a sync flush ends.
#ifndef MOLVANE_ARCHIVE_DEFLATE_PIECES_H
#define MOLVANE_ARCHIVE_DEFLATE_PIECES_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct libdeflate_compressor;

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
    // made to continue into the next one. False only where the library's
    // output cannot be read back as deflate (it never should).
    bool compress(const unsigned char *data, std::size_t length, bool last, std::vector<unsigned char> &out);

private:
    libdeflate_compressor *compressor_ = nullptr;
    std::unique_ptr<unsigned char[]> scratch_;
    std::size_t scratch_size_ = 0;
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
