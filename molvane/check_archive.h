// Tells application archives from other files by the first bytes of the file:
// a ZIP local file header at offset 0 whose extra field holds a block with
// header ID 0xCAFE.
#ifndef MOLVANE_CHECK_ARCHIVE_H
#define MOLVANE_CHECK_ARCHIVE_H

#include <stdint.h>
#include <sys/types.h>

// How much of the file's beginning is read, in one read.
constexpr unsigned archive_read_size = 0xFFFF;

// Shortest beginning that can pass: a 30-byte header, a one-byte name and a
// four-byte marker block.
constexpr ssize_t archive_min_count = 35;

// The layout that the check reads (the archive tool reads it the same way).
constexpr uint32_t local_header_signature = 0x04034B50;
constexpr uint16_t marker_header_id = 0xCAFE;
constexpr int64_t local_header_size = 30;
constexpr int64_t name_length_offset = 26;
constexpr int64_t extra_length_offset = 28;
constexpr int64_t block_header_size = 4;

// Fields are little-endian whatever the host: assemble them byte by byte.
inline uint16_t read_le16(const unsigned char *bytes)
{
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

inline uint32_t read_le32(const unsigned char *bytes)
{
    return static_cast<uint32_t>(read_le16(bytes)) | (static_cast<uint32_t>(read_le16(bytes + 2)) << 16);
}

inline uint64_t read_le64(const unsigned char *bytes)
{
    return static_cast<uint64_t>(read_le32(bytes)) | (static_cast<uint64_t>(read_le32(bytes + 4)) << 32);
}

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
