// The compressing threads' work, and the one reading of deflate the tool
// needs for it: finding the final block of what libdeflate wrote, which
// has no flush of its own.
#include "create/deflate_pieces.h"

#include <array>
#include <cstring>
#include <libdeflate.h>
#include <memory>

namespace {

void clear_bit(DeflatedBytes &bytes, std::uint64_t bit)
{
    unsigned char &byte = bytes[static_cast<std::size_t>(bit / 8)];
    byte = static_cast<unsigned char>(byte & ~(1U << (bit % 8)));
}

}  // namespace

PieceCompressor::PieceCompressor(int level) : compressor_(libdeflate_alloc_compressor(level))
{
}

PieceCompressor::~PieceCompressor()
{
    libdeflate_free_compressor(compressor_);
}

bool PieceCompressor::compress(const unsigned char *data, std::size_t length, bool last, DeflatedBytes &out,
                               std::size_t most)
{
    // Straight into a buffer of the bound (and room for the empty stored
    // block a piece ends with), left uninitialised: only the pages written
    // are ever mapped, and the result is not copied.
    const std::size_t bound = libdeflate_deflate_compress_bound(compressor_, length);
    out.resize(bound + 8);
    const std::size_t size = libdeflate_deflate_compress(compressor_, data, length, out.data(), bound);
    if (size == 0) {
        return false;
    }
    if (last && size >= most) {
        out.clear();  // the buffer itself stays, to be used again
        return true;
    }
    out.resize(size);
    if (last) {
        return true;
    }
    std::uint64_t final_start = 0;
    std::uint64_t final_end = 0;
    if (!find_final_block(out.data(), out.size(), final_start, final_end)) {
        return false;
    }
    // The final block made an ordinary one, then three zero bits (a stored
    // block, not final), the padding to the byte boundary, LEN 0, NLEN.
    clear_bit(out, final_start);
    out.resize(static_cast<std::size_t>((final_end + 3 + 7) / 8), 0);
    for (std::uint64_t bit = final_end; bit < final_end + 3; ++bit) {
        clear_bit(out, bit);
    }
    out.insert(out.end(), {0x00, 0x00, 0xFF, 0xFF});
    return true;
}

namespace {

// Bits of a deflate stream, least significant first, never read past its
// end.
class Bits {
public:
    Bits(const unsigned char *bytes, std::size_t size) : bytes_(bytes), total_(std::uint64_t{size} * 8) {}

    std::uint64_t position() const { return position_; }
    bool has(unsigned count) const { return position_ + count <= total_; }

    // The next `count` (at most 24) bits, the bits past the end as zeros.
    std::uint32_t peek(unsigned count) const { return static_cast<std::uint32_t>(window()) & ((1U << count) - 1); }

    // The next 57 bits at least, the bits past the end as zeros: one load of
    // eight bytes where eight are left.
    std::uint64_t window() const
    {
        std::uint64_t window = 0;
        const std::uint64_t first = position_ / 8;
        if (first + 8 <= total_ / 8) {
            std::memcpy(&window, bytes_ + first, sizeof window);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            window = __builtin_bswap64(window);
#endif
        } else {
            for (unsigned byte = 0; first + byte < total_ / 8; ++byte) {
                window |= std::uint64_t{bytes_[first + byte]} << (8 * byte);
            }
        }
        return window >> (position_ % 8);
    }

    bool take(unsigned count, std::uint32_t &value)
    {
        if (!has(count)) {
            return false;
        }
        value = peek(count);
        position_ += count;
        return true;
    }

    bool skip(std::uint64_t count)
    {
        if (position_ + count > total_) {
            return false;
        }
        position_ += count;
        return true;
    }

    void to_byte_boundary()
    {
        position_ = (position_ + 7) / 8 * 8;
    }

private:
    const unsigned char *bytes_;
    std::uint64_t total_;
    std::uint64_t position_ = 0;
};

constexpr unsigned longest_code = 15;
// Codes up to this long are looked up in one step; longer ones, rare by
// their very length, are decoded a bit at a time. A table of every code's
// length would cost more to fill, block by block, than the block's symbols
// cost to pass.
constexpr unsigned fast_bits = 10;

// The extra bits after each length code (257-285) and each distance code.
constexpr std::array<unsigned char, 29> length_extra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                        2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<unsigned char, 30> distance_extra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                          6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The most bits one literal, or one length and distance with their extra
// bits, takes: 15 + 5 + 15 + 13.
constexpr unsigned longest_symbol = 48;
constexpr unsigned window_bits = 57;

// What a code's symbols are: code lengths, literals and lengths, or
// distances.
enum class CodeRole { lengths, literals, distances };

// How far to skip for a literal or length code and what follows it, or for
// a distance code, in one entry per fast_bits bits: the bits taken, the
// code's and its extra bits' (the low six bits), and the kind (the two
// above them: 0 a literal).
constexpr unsigned skip_length = 1;  // a distance follows
constexpr unsigned skip_end = 2;     // the end of the block
constexpr unsigned skip_slow = 3;    // a longer code, or no valid one
constexpr unsigned skip_kind_shift = 6;

// A canonical Huffman code: a table indexed by the next fast_bits bits,
// each entry the symbol and its code's length (0: none that short), and
// the symbols in the code's order, with the number of codes of each length.
class Code {
public:
    bool build(const unsigned char *lengths, unsigned count, CodeRole role)
    {
        of_length_.fill(0);
        for (unsigned symbol = 0; symbol < count; ++symbol) {
            ++of_length_[lengths[symbol]];
        }
        of_length_[0] = 0;
        // The first code of each length, as the format derives them, and
        // where its symbols begin in the code's order.
        std::array<unsigned, longest_code + 1> next{};
        std::array<unsigned, longest_code + 1> place{};
        unsigned first = 0;
        for (std::size_t length = 1; length < next.size(); ++length) {
            first = (first + of_length_[length - 1]) << 1U;
            next[length] = first;
            place[length] = place[length - 1] + of_length_[length - 1];
        }
        table_.fill(0);
        skips_.fill(skip_slow << skip_kind_shift);
        for (unsigned symbol = 0; symbol < count; ++symbol) {
            const unsigned length = lengths[symbol];
            if (length == 0) {
                continue;
            }
            const unsigned code = next[length]++;
            if (code >= (1U << length)) {
                return false;  // more codes than the lengths allow
            }
            ordered_[place[length]++] = static_cast<std::uint16_t>(symbol);
            if (length > fast_bits) {
                continue;
            }
            unsigned reversed = 0;
            for (unsigned bit = 0; bit < length; ++bit) {
                reversed |= ((code >> bit) & 1U) << (length - 1 - bit);
            }
            const unsigned entry = skip_entry(symbol, length, role);
            for (unsigned index = reversed; index < table_.size(); index += 1U << length) {
                table_[index] = static_cast<std::uint16_t>((symbol << 4U) | length);
                skips_[index] = static_cast<std::uint8_t>(entry);
            }
        }
        return true;
    }

    bool decode(Bits &bits, unsigned &symbol) const
    {
        unsigned length = 0;
        return look_up(bits.window(), symbol, length) && bits.skip(length);
    }

    // The symbol whose code begins `window` (its first bit the lowest), and
    // the code's length.
    bool look_up(std::uint64_t window, unsigned &symbol, unsigned &length) const
    {
        const std::uint16_t entry = table_[window & ((1U << fast_bits) - 1)];
        length = entry & 0xFU;
        if (length != 0) {
            symbol = entry >> 4U;
            return true;
        }
        return look_up_long(window, symbol, length);
    }

    // The entry of skips_ for the code that begins `window`.
    unsigned skip(std::uint64_t window) const { return skips_[window & ((1U << fast_bits) - 1)]; }

private:
    static unsigned skip_entry(unsigned symbol, unsigned length, CodeRole role)
    {
        if (role == CodeRole::literals) {
            if (symbol < 256) {
                return length;  // the kind 0: a literal
            }
            if (symbol == 256) {
                return (skip_end << skip_kind_shift) | length;
            }
            if (symbol - 257 < length_extra.size()) {
                return (skip_length << skip_kind_shift) | (length + length_extra[symbol - 257]);
            }
        } else if (role == CodeRole::distances && symbol < distance_extra.size()) {
            return length + distance_extra[symbol];
        }
        return skip_slow << skip_kind_shift;
    }

    // A bit at a time.
    bool look_up_long(std::uint64_t window, unsigned &symbol, unsigned &found_length) const
    {
        unsigned code = 0;
        unsigned first = 0;
        unsigned index = 0;
        for (unsigned length = 1; length <= longest_code; ++length) {
            code |= static_cast<unsigned>((window >> (length - 1)) & 1U);
            const unsigned count = of_length_[length];
            if (code - first < count) {
                symbol = ordered_[index + code - first];
                found_length = length;
                return true;
            }
            index += count;
            first = (first + count) << 1U;
            code <<= 1U;
        }
        return false;
    }

    std::array<std::uint16_t, 1U << fast_bits> table_{};
    std::array<std::uint8_t, 1U << fast_bits> skips_{};
    std::array<unsigned, longest_code + 1> of_length_{};
    std::array<std::uint16_t, 320> ordered_{};
};

bool fixed_codes(Code &literals, Code &distances)
{
    std::array<unsigned char, 288> lengths{};
    for (unsigned symbol = 0; symbol < lengths.size(); ++symbol) {
        lengths[symbol] = symbol < 144 ? 8 : symbol < 256 ? 9 : symbol < 280 ? 7 : 8;
    }
    std::array<unsigned char, 30> distance_lengths{};
    distance_lengths.fill(5);
    return literals.build(lengths.data(), lengths.size(), CodeRole::literals) &&
           distances.build(distance_lengths.data(), distance_lengths.size(), CodeRole::distances);
}

bool dynamic_codes(Bits &bits, Code &literals, Code &distances)
{
    std::uint32_t literal_count = 0;
    std::uint32_t distance_count = 0;
    std::uint32_t length_code_count = 0;
    if (!bits.take(5, literal_count) || !bits.take(5, distance_count) || !bits.take(4, length_code_count)) {
        return false;
    }
    literal_count += 257;
    distance_count += 1;
    length_code_count += 4;
    static constexpr std::array<unsigned char, 19> order = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                            11, 4,  12, 3, 13, 2, 14, 1, 15};
    std::array<unsigned char, 19> length_lengths{};
    for (unsigned index = 0; index < length_code_count; ++index) {
        std::uint32_t length = 0;
        if (!bits.take(3, length)) {
            return false;
        }
        length_lengths[order[index]] = static_cast<unsigned char>(length);
    }
    Code length_code;
    if (!length_code.build(length_lengths.data(), length_lengths.size(), CodeRole::lengths)) {
        return false;
    }
    std::array<unsigned char, 320> lengths{};
    const unsigned total = literal_count + distance_count;
    for (unsigned index = 0; index < total;) {
        unsigned symbol = 0;
        if (!length_code.decode(bits, symbol)) {
            return false;
        }
        if (symbol < 16) {
            lengths[index++] = static_cast<unsigned char>(symbol);
            continue;
        }
        std::uint32_t repeat = 0;
        unsigned char value = 0;
        if (symbol == 16) {
            if (index == 0 || !bits.take(2, repeat)) {
                return false;
            }
            value = lengths[index - 1];
            repeat += 3;
        } else if (!bits.take(symbol == 17 ? 3 : 7, repeat)) {
            return false;
        } else {
            repeat += symbol == 17 ? 3 : 11;
        }
        if (index + repeat > total) {
            return false;
        }
        while (repeat-- > 0) {
            lengths[index++] = value;
        }
    }
    return literals.build(lengths.data(), literal_count, CodeRole::literals) &&
           distances.build(lengths.data() + literal_count, distance_count, CodeRole::distances);
}

// One literal, or one length and its distance, by the full tables, from
// `window` on; `used` moves past it. False where it is no valid one.
bool skip_symbol(std::uint64_t window, const Code &literals, const Code &distances, unsigned &used, bool &end)
{
    unsigned symbol = 0;
    unsigned length = 0;
    if (!literals.look_up(window >> used, symbol, length)) {
        return false;
    }
    used += length;
    end = symbol == 256;
    if (symbol <= 256) {
        return true;
    }
    const unsigned length_code = symbol - 257;
    if (length_code >= length_extra.size()) {
        return false;
    }
    used += length_extra[length_code];
    unsigned distance_code = 0;
    if (!distances.look_up(window >> used, distance_code, length) || distance_code >= distance_extra.size()) {
        return false;
    }
    used += length + distance_extra[distance_code];
    return true;
}

// Passes over one compressed block's symbols, up to its end-of-block code:
// a window of bits loaded once for as many symbols as it surely holds, and
// each symbol one entry of each code's skips, without a branch on its kind
// (text has literals and matches about evenly, never predictably).
bool skip_symbols(Bits &bits, const Code &literals, const Code &distances)
{
    std::uint64_t window = bits.window();
    unsigned used = 0;
    for (;;) {
        if (used > window_bits - longest_symbol) {
            if (!bits.skip(used)) {
                return false;
            }
            window = bits.window();
            used = 0;
        }
        const unsigned literal = literals.skip(window >> used);
        const unsigned kind = literal >> skip_kind_shift;
        const unsigned after_literal = used + (literal & 0x3FU);
        const unsigned distance = distances.skip(window >> after_literal);
        // All ones after a length, else none.
        const unsigned is_length = 0U - static_cast<unsigned>(kind == skip_length);
        if (kind <= skip_length && ((distance >> skip_kind_shift) & is_length) == 0) {
            used = after_literal + ((distance & 0x3FU) & is_length);
            continue;
        }
        bool end = false;
        if (!skip_symbol(window, literals, distances, used, end)) {
            return false;
        }
        if (end) {
            return bits.skip(used);
        }
    }
}

bool skip_stored(Bits &bits)
{
    bits.to_byte_boundary();
    std::array<std::uint32_t, 2> length_and_inverse{};  // LEN, NLEN
    return bits.take(16, length_and_inverse[0]) && bits.take(16, length_and_inverse[1]) &&
           (length_and_inverse[0] ^ length_and_inverse[1]) == 0xFFFF &&
           bits.skip(std::uint64_t{length_and_inverse[0]} * 8);
}

}  // namespace

bool find_final_block(const unsigned char *bytes, std::size_t size, std::uint64_t &final_start,
                      std::uint64_t &final_end)
{
    Bits bits(bytes, size);
    auto literals = std::make_unique<Code>();
    auto distances = std::make_unique<Code>();
    for (;;) {
        const std::uint64_t start = bits.position();
        std::uint32_t final = 0;
        std::uint32_t type = 0;
        if (!bits.take(1, final) || !bits.take(2, type)) {
            return false;
        }
        bool passed = false;
        if (type == 0) {
            passed = skip_stored(bits);
        } else if (type == 1) {
            passed = fixed_codes(*literals, *distances) && skip_symbols(bits, *literals, *distances);
        } else if (type == 2) {
            passed = dynamic_codes(bits, *literals, *distances) && skip_symbols(bits, *literals, *distances);
        }
        if (!passed) {
            return false;
        }
        if (final != 0) {
            final_start = start;
            final_end = bits.position();
            return true;
        }
    }
}

namespace {

constexpr std::uint32_t crc_polynomial = 0xEDB88320;

// a times b modulo the CRC's polynomial, both reflected.
std::uint32_t multiply_modulo(std::uint32_t a, std::uint32_t b)
{
    std::uint32_t product = 0;
    for (std::uint32_t bit = 1U << 31U; bit != 0; bit >>= 1U) {
        if ((a & bit) != 0) {
            product ^= b;
        }
        b = (b & 1U) != 0 ? (b >> 1U) ^ crc_polynomial : b >> 1U;
    }
    return product;
}

// x to the power 8 * bytes, modulo the polynomial: what shifting a CRC
// past that many zero bytes multiplies it by.
std::uint32_t shift_by_bytes(std::uint64_t bytes)
{
    std::uint32_t result = 1U << 31U;  // x^0
    std::uint32_t square = 1U << 23U;  // x^8, one byte
    for (; bytes != 0; bytes >>= 1U) {
        if ((bytes & 1U) != 0) {
            result = multiply_modulo(square, result);
        }
        square = multiply_modulo(square, square);
    }
    return result;
}

}  // namespace

std::uint32_t crc32_joined(std::uint32_t first, std::uint32_t second, std::uint64_t second_length)
{
    return multiply_modulo(shift_by_bytes(second_length), first) ^ second;
}

const char *deflate_library_version()
{
    return LIBDEFLATE_VERSION_STRING;
}
