// write(2) until every byte is written, or the first error.
#ifndef MOLVANE_ARCHIVE_WRITE_ALL_H
#define MOLVANE_ARCHIVE_WRITE_ALL_H

#include <cerrno>
#include <cstddef>
#include <unistd.h>

// Carries on after short writes; false can leave part of the buffer written, with errno telling
// why.
inline bool write_all(int fd, const unsigned char *bytes, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = write(fd, bytes, length);
        if (written < 0) {
            // A signal came before any byte was written, so nothing is skipped or repeated.
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // If 3 of 10 bytes went out, the next pass writes the other 7.
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

#endif
