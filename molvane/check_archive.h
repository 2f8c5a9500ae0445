// Tells application archives from other files by the first bytes of the file:
// a ZIP local file header at offset 0 whose extra field holds a block with
// header ID 0xCAFE.
#ifndef MOLVANE_CHECK_ARCHIVE_H
#define MOLVANE_CHECK_ARCHIVE_H

#include <sys/types.h>

// How much of the file's beginning is read, in one read.
constexpr unsigned archive_read_size = 0xFFFF;

// Shortest beginning that can pass: a 30-byte header, a one-byte name and a
// four-byte marker block.
constexpr ssize_t archive_min_count = 35;

// Messages returned on rejection; they live as long as the program.
extern const char invalid_file_message[];
extern const char bad_magic_message[];

// Judges the first `count` bytes of a file (count is read's result, so it may
// be -1). Returns null for an application archive, otherwise the message.
// Reads no byte at or past bytes + count and leaves errno alone.
const char *check_archive_bytes(const unsigned char *bytes, ssize_t count);

// Opens, reads once and closes path. Returns null for an application archive;
// otherwise the message, with errno holding open's error number when the file
// could not be opened, and ENOEXEC for everything else.
const char *check_archive(const char *path);

#endif
