// Where the records of a ZIP archive stand, read from its central directory
// and end records, and which of its offset fields move when four bytes are
// inserted after the first local header. Reads through pread only: memory
// stays small whatever the archive's size.
#ifndef MOLVANE_ARCHIVE_ARCHIVE_LAYOUT_H
#define MOLVANE_ARCHIVE_ARCHIVE_LAYOUT_H

#include <cstdint>
#include <string>
#include <vector>

// The general-purpose flag that says the central directory is encrypted:
// in a directory record, and in a local header, whose values it masks.
constexpr std::uint16_t encrypted_directory_flag = 0x2000;
// Why such an archive cannot be marked.
extern const char encrypted_directory_reason[];

// A little-endian offset field of the file: what it holds now, and what it
// is to hold once four bytes are inserted before what it points at.
struct OffsetField {
    std::uint64_t at = 0;
    unsigned width = 4;  // 4 or 8 bytes
    std::uint64_t value = 0;
    std::uint64_t moved = 0;
};

// The end records: the end-of-central-directory record, and the ZIP64 end
// record and its locator where the archive has them.
struct EndRecords {
    std::uint64_t end_record_at = 0;
    bool zip64 = false;
    std::uint64_t zip64_record_at = 0;
    std::uint64_t locator_at = 0;
    std::uint64_t segment = 0;            // this file's disk number
    std::uint64_t directory_segment = 0;  // the disk the directory starts on
    std::uint64_t segments = 1;           // the locator's total, where there is one
    // The ZIP64 end record stands just before its locator, not where the
    // locator says: the offsets are off, as behind a stub put in front.
    bool zip64_displaced = false;
    std::uint64_t entries_here = 0;
    std::uint64_t entries = 0;
    std::uint64_t directory_size = 0;
    std::uint64_t directory_offset = 0;
    OffsetField directory_offset_field;  // in the end record (32 bits)
    OffsetField zip64_directory_field;   // in the ZIP64 end record
    OffsetField locator_field;           // the locator's pointer to it
};

// An entry's local header as its directory record places it.
struct LocalEntry {
    std::uint64_t at = 0;         // the local header
    std::uint64_t length = 0;     // with its name and extra field, cut at the central directory
    std::uint64_t data_size = 0;  // the entry's data after it, as the directory record says
    std::uint64_t record_at = 0;  // the directory record
};

struct ArchiveLayout {
    std::uint64_t size = 0;
    std::uint64_t marker_at = 0;    // the first entry's extra field ends here
    std::uint64_t first_entry = 0;  // the directory's index of the entry at offset 0
    EndRecords ends;
    // Every offset field after marker_at that points past it, in file order:
    // these grow by 4.
    std::vector<OffsetField> moved;
    // Every entry's local header, in file order.
    std::vector<LocalEntry> local_headers;
};

// Finds the end records of the archive on fd (size bytes) as readers do:
// the last end record whose central directory ends where the records say
// (bytes may follow it: padding, a newline), else the last one whose
// comment ends the file. Returns empty or what is wrong.
std::string find_end_records(int fd, std::uint64_t size, EndRecords &ends);

// Reads the layout of the archive on fd, whose first local header's extra
// field ends at marker_at, and checks that inserting four bytes there can
// be done exactly: a single-segment archive, a central directory that is
// not encrypted, records that each point at a local header of the same
// name, one of them at offset 0, no two at the same one, entries whose data
// ends before the next header, and room in every offset field. Returns
// empty or why it cannot.
std::string read_layout(int fd, std::uint64_t size, std::uint64_t marker_at, ArchiveLayout &layout);

// Where the archive on fd begins, judged from its central directory, for a
// file that does not begin with one: -1 when that cannot be told.
long long archive_start(int fd, std::uint64_t size);

// Writes the field's moved value into bytes that hold the file from offset
// `begin`, `length` bytes long, where the field overlaps them.
void put_field(const OffsetField &field, unsigned char *bytes, std::uint64_t begin, std::uint64_t length);

#endif
