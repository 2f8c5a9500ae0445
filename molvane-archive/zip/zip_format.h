// The ZIP format's constants, each written once, for every reading and
// writing of it in the tool: the records' signatures and sizes, the offsets
// of their fields, the marks that defer a field to the ZIP64 records, the
// marker block, and the little-endian fields assembled byte by byte. The
// local header's layout is the runner's own (check_archive.h), so that the
// tool reads the first header as the runner does.
#ifndef MOLVANE_ARCHIVE_ZIP_FORMAT_H
#define MOLVANE_ARCHIVE_ZIP_FORMAT_H

#include "check_archive.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Signatures, beside the runner's local_header_signature.
constexpr std::uint32_t directory_record_signature = 0x02014B50;
constexpr std::uint32_t end_record_signature = 0x06054B50;
constexpr std::uint32_t zip64_record_signature = 0x06064B50;
constexpr std::uint32_t locator_signature = 0x07064B50;
// Begin a split archive's first segment: one to be joined, and one whole
// archive that was to be split and was not. A data descriptor may begin
// with the first too.
constexpr std::uint32_t spanning_signature = 0x08074B50;
constexpr std::uint32_t single_segment_signature = 0x30304B50;

// The local header's fields, beside the runner's name and extra lengths.
namespace local_field {
constexpr std::size_t version = 4;
constexpr std::size_t flags = 6;
constexpr std::size_t method = 8;
constexpr std::size_t crc = 14;
constexpr std::size_t compressed_size = 18;
constexpr std::size_t size = 22;
}  // namespace local_field

// The central directory record: 46 bytes, then its name, extra field and
// comment.
constexpr std::uint64_t directory_record_size = 46;
namespace directory_field {
constexpr std::size_t made_by = 4;
constexpr std::size_t version = 6;
constexpr std::size_t flags = 8;
constexpr std::size_t method = 10;
constexpr std::size_t time = 12;
constexpr std::size_t date = 14;
constexpr std::size_t crc = 16;
constexpr std::size_t compressed_size = 20;
constexpr std::size_t size = 24;
constexpr std::size_t name_length = 28;
constexpr std::size_t extra_length = 30;
constexpr std::size_t comment_length = 32;
constexpr std::size_t disk = 34;
constexpr std::size_t external_attributes = 38;
constexpr std::size_t offset = 42;
}  // namespace directory_field

// The end-of-central-directory record: 22 bytes, then its comment.
constexpr std::uint64_t end_record_size = 22;
namespace end_field {
constexpr std::size_t disk = 4;
constexpr std::size_t directory_disk = 6;
constexpr std::size_t entries_here = 8;
constexpr std::size_t entries = 10;
constexpr std::size_t directory_size = 12;
constexpr std::size_t directory_offset = 16;
constexpr std::size_t comment_length = 20;
}  // namespace end_field
// How far back from the end of the file an end record can begin where its
// comment ends the file.
constexpr std::uint64_t end_search_reach = 0xFFFFU + end_record_size;

// The ZIP64 end record (56 bytes, as the tool writes and reads it) and its
// locator (20 bytes), which stands just before the end record.
constexpr std::uint64_t zip64_record_size = 56;
constexpr std::uint64_t zip64_record_size_after_length = zip64_record_size - 12;
namespace zip64_field {
constexpr std::size_t disk = 16;
constexpr std::size_t directory_disk = 20;
constexpr std::size_t entries_here = 24;
constexpr std::size_t entries = 32;
constexpr std::size_t directory_size = 40;
constexpr std::size_t directory_offset = 48;
}  // namespace zip64_field
constexpr std::uint64_t locator_size = 20;
namespace locator_field {
constexpr std::size_t directory_disk = 4;
constexpr std::size_t zip64_record_offset = 8;
constexpr std::size_t disks = 16;
}  // namespace locator_field

// A 32-bit or 16-bit field that holds this defers to the ZIP64 records.
constexpr std::uint32_t in_zip64_32 = 0xFFFFFFFF;
constexpr std::uint16_t in_zip64_16 = 0xFFFF;
// The largest value such a field holds itself.
constexpr std::uint64_t largest_plain_32 = in_zip64_32 - 1U;
constexpr std::uint64_t largest_plain_16 = in_zip64_16 - 1U;
// The extra block that holds the ZIP64 fields.
constexpr std::uint16_t zip64_block_id = 0x0001;

// General-purpose flags.
constexpr std::uint16_t data_descriptor_flag = 0x0008;
constexpr std::uint16_t utf8_flag = 0x0800;
constexpr std::uint16_t encrypted_directory_flag = 0x2000;

// Methods.
constexpr std::uint16_t method_stored = 0;
constexpr std::uint16_t method_deflated = 8;

// The marker block as marking inserts it and create writes it: header ID
// 0xCAFE, no data.
constexpr std::uint64_t marker_size = 4;
inline constexpr unsigned char marker_block_bytes[marker_size] = {marker_header_id & 0xFFU, marker_header_id >> 8U, 0,
                                                                  0};

// Little-endian fields appended byte by byte, whatever the host.
using ByteString = std::vector<unsigned char>;

inline void put16(ByteString &out, std::uint64_t value)
{
    out.push_back(static_cast<unsigned char>(value & 0xFFU));
    out.push_back(static_cast<unsigned char>((value >> 8U) & 0xFFU));
}

inline void put32(ByteString &out, std::uint64_t value)
{
    put16(out, value & 0xFFFFU);
    put16(out, (value >> 16U) & 0xFFFFU);
}

inline void put64(ByteString &out, std::uint64_t value)
{
    put32(out, value & 0xFFFFFFFFU);
    put32(out, value >> 32U);
}

#endif
