// Fuzz target for the archive check's byte inspection. The input is handed
// over as the beginning read from a file: at most the first 65,535 bytes, in
// a heap buffer of exactly that many bytes, so that AddressSanitizer sees any
// read past them. What the verdict implies is then checked against the bytes
// themselves.
#include "check_archive.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

unsigned field16(const unsigned char *bytes, std::size_t offset)
{
    return bytes[offset] | (static_cast<unsigned>(bytes[offset + 1]) << 8U);
}

// An accepted beginning is at least 35 bytes, starts with the local file
// header signature, has its extra field within the bytes, and holds the
// marker's bytes FE CA at a block-header-sized place inside that field.
bool acceptance_is_sound(const unsigned char *bytes, std::size_t count)
{
    if (count < 35 || std::memcmp(bytes, "PK\x03\x04", 4) != 0) {
        return false;
    }
    const std::size_t extra_begin = 30 + field16(bytes, 26);
    const std::size_t extra_end = extra_begin + field16(bytes, 28);
    if (extra_end > count) {
        return false;
    }
    for (std::size_t offset = extra_begin; offset + 4 <= extra_end; ++offset) {
        if (bytes[offset] == 0xFE && bytes[offset + 1] == 0xCA) {
            return true;
        }
    }
    return false;
}

// A rejection names the short read for fewer than 35 bytes, the format otherwise.
bool rejection_is_sound(const char *message, std::size_t count)
{
    const char *expected = count < 35 ? invalid_file_message : bad_magic_message;
    return message == expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::size_t count = std::min<std::size_t>(size, archive_read_size);
    const auto exact = std::make_unique<unsigned char[]>(count);
    std::copy_n(data, count, exact.get());

    const char *message = check_archive_bytes(exact.get(), static_cast<ssize_t>(count));
    const bool sound =
        message == nullptr ? acceptance_is_sound(exact.get(), count) : rejection_is_sound(message, count);
    if (!sound) {
        std::abort();
    }
    return 0;
}
