#include "check_archive.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

const char invalid_file_message[] = "invalid file";
const char bad_magic_message[] = "invalid file (bad magic number)";

namespace {

// Walks the extra-field blocks in [begin, end) by their data sizes. Only the
// four header bytes of each block are read, and only when they lie wholly
// before end.
bool extra_field_has_marker(const unsigned char *bytes, int64_t begin, int64_t end)
{
    int64_t cursor = begin;
    while (cursor + block_header_size <= end) {
        if (read_le16(bytes + cursor) == marker_header_id) {
            return true;
        }
        cursor += block_header_size + read_le16(bytes + cursor + 2);
    }
    return false;
}

}  // namespace

const char *check_archive_bytes(const unsigned char *bytes, ssize_t count)
{
    if (count < archive_min_count) {
        return invalid_file_message;
    }
    if (read_le32(bytes) != local_header_signature) {
        return bad_magic_message;
    }
    // 64-bit offsets: the largest end, 30 + 2 * 65535, cannot wrap.
    const int64_t extra_begin = local_header_size + read_le16(bytes + name_length_offset);
    const int64_t extra_end = extra_begin + read_le16(bytes + extra_length_offset);
    if (static_cast<int64_t>(count) < extra_end) {
        return bad_magic_message;
    }
    if (!extra_field_has_marker(bytes, extra_begin, extra_end)) {
        return bad_magic_message;
    }
    return nullptr;
}

const char *check_archive(const char *path)
{
    const int descriptor = open(path, O_RDONLY);
    if (descriptor < 0) {
        return invalid_file_message;
    }
    unsigned char buffer[archive_read_size];
    const ssize_t count = read(descriptor, buffer, sizeof buffer);
    const char *message = check_archive_bytes(buffer, count);
    close(descriptor);
    // Set after close, whose own failure must not replace the number reported.
    if (message != nullptr) {
        errno = ENOEXEC;
    }
    return message;
}
