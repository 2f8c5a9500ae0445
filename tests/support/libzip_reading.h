// libzip's reading of an archive, for the tests and the fuzzer: a reader
// written apart from the tool's, which must read the same entries from a
// marked archive as from its original.
#ifndef MOLVANE_TESTS_LIBZIP_READING_H
#define MOLVANE_TESTS_LIBZIP_READING_H

#include <string>

// One line for each entry of the archive on fd, in libzip's order, with
// everything libzip reads of it (name, CRC, sizes, method, encryption,
// time, attributes, comment, central and local extra blocks, but a marker
// block at the end of the local ones), then the archive comment; or, where
// libzip refuses the archive, "refused". Reads through pread at 64-bit
// offsets.
std::string libzip_listing(int fd);

// The same for the file at path.
std::string libzip_listing(const std::string &path);

#endif
