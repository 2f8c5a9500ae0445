// Small helpers over the system's calls, for the whole tool.
#ifndef MOLVANE_ARCHIVE_SYSTEM_CALLS_H
#define MOLVANE_ARCHIVE_SYSTEM_CALLS_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/types.h>
#include <unistd.h>

// "WHAT: <the system's text for error>", as a reason for the user.
inline std::string system_failure(const char *what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

// pread(2) of exactly `length` bytes at `offset`: false on an error (errno
// set) or when the file ends first (errno 0).
inline bool read_all_at(int fd, unsigned char *bytes, std::size_t length, std::uint64_t offset)
{
    while (length > 0) {
        const ssize_t got = pread(fd, bytes, length, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            if (got == 0) {
                errno = 0;
            }
            return false;
        }
        bytes += got;
        length -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

// Whether [from, to) of the file is all hole, which reads as zeros: false
// where the file system cannot tell.
inline bool holds_no_data(int fd, std::uint64_t from, std::uint64_t to)
{
    const off_t data = lseek(fd, static_cast<off_t>(from), SEEK_DATA);
    return data < 0 ? errno == ENXIO : static_cast<std::uint64_t>(data) >= to;
}

// pwrite(2) until every byte is written at `offset`, or the first error.
inline bool write_all_at(int fd, const unsigned char *bytes, std::size_t length, std::uint64_t offset)
{
    while (length > 0) {
        const ssize_t written = pwrite(fd, bytes, length, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return false;
        }
        bytes += written;
        length -= static_cast<std::size_t>(written);
        offset += static_cast<std::uint64_t>(written);
    }
    return true;
}

#endif
