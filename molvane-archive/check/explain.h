// Puts into words why the runner refuses a file's beginning.
#ifndef MOLVANE_ARCHIVE_EXPLAIN_H
#define MOLVANE_ARCHIVE_EXPLAIN_H

#include <cstdint>
#include <string>
#include <sys/types.h>

// One line for a user: why `check_archive_bytes` refuses these bytes of the
// file on fd (size bytes). read_error is the error number of a failed read,
// 0 otherwise. missing_marker is set when the header is whole and only the
// marker block is missing, which is where mark may help. Call only for a
// refused beginning.
std::string explain_rejection(int fd, std::uint64_t size, const unsigned char *bytes, ssize_t count, int read_error,
                              bool &missing_marker);

#endif
