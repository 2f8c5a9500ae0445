// Small helpers over the system's calls, for the whole tool.
#ifndef MOLVANE_ARCHIVE_SYSTEM_CALLS_H
#define MOLVANE_ARCHIVE_SYSTEM_CALLS_H

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <unistd.h>

// "WHAT: <the system's text for error>", as a reason for the user.
inline std::string system_failure(const char *what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

// write(2) until every byte is written, or the first error.
inline bool write_all(int fd, const unsigned char *bytes, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = write(fd, bytes, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

#endif
