// The records of a ZIP file as create writes them: local headers, central
// directory records and the end records, ZIP64 exactly where a size, an
// offset or a count needs it, every field assembled byte by byte.
#ifndef MOLVANE_ARCHIVE_ZIP_RECORDS_H
#define MOLVANE_ARCHIVE_ZIP_RECORDS_H

#include "zip/zip_format.h"

#include <cstdint>
#include <string>

// One entry as its records describe it.
struct EntryRecord {
    std::string name;  // as stored: relative to the tree, "/" after a directory
    std::uint16_t method = method_stored;
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;  // of the local header
    std::uint32_t unix_mode = 0;
};

// An MS-DOS time and date, as every entry's.
struct DosTime {
    std::uint16_t time = 0;
    std::uint16_t date = 0;
};

// The time `seconds` after the epoch, in UTC, clamped to what the fields
// can hold (1980-01-01 00:00:00 to 2107-12-31 23:59:58), to the even
// second below.
DosTime dos_time_of(std::int64_t seconds);

// Whether the local header needs the ZIP64 sizes: known from the size
// alone, since an entry that deflates to no less is stored.
bool local_needs_zip64(std::uint64_t size);

// The local header's length, known before the data is.
std::size_t local_header_length(const EntryRecord &entry, bool first);

// The local header; the first carries the marker block.
ByteString local_header(const EntryRecord &entry, DosTime time, bool first);

// The central directory record.
void append_central_record(ByteString &out, const EntryRecord &entry, DosTime time);

// The end records after a central directory of `count` records.
ByteString end_records(std::uint64_t count, std::uint64_t directory_offset, std::uint64_t directory_size);

#endif
