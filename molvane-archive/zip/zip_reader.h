// The tool's one reader of the ZIP format: the end records, found as
// readers find them; the central directory, record by record; the local
// headers its records point at. It reads through pread and bounded windows
// only, and keeps nothing per entry: what a caller keeps is the caller's
// (mark's plan takes a directory that is out of file order in passes, each
// within a fixed budget). Offsets are
// returned as the file holds them. Every command reads archives through
// it: check to explain, mark to plan its edit and to read its result back,
// create to read back what it wrote.
#ifndef MOLVANE_ARCHIVE_ZIP_READER_H
#define MOLVANE_ARCHIVE_ZIP_READER_H

#include "zip/offset_fields.h"
#include "zip/read_window.h"
#include "zip/zip_format.h"

#include <cstdint>
#include <functional>
#include <string>

// The end records: the end-of-central-directory record, and the ZIP64 end
// record and its locator where the archive has them.
struct EndRecords {
    std::uint64_t end_record_at = 0;
    std::uint64_t comment_length = 0;
    bool zip64 = false;
    std::uint64_t zip64_record_at = 0;
    std::uint64_t locator_at = 0;
    std::uint64_t segment = 0;            // this file's disk number
    std::uint64_t directory_segment = 0;  // the disk the directory starts on
    std::uint64_t segments = 1;           // the locator's total, where there is one
    // The ZIP64 end record stands just before its locator, not where the
    // locator says: the offsets are off, as behind a stub put in front.
    bool zip64_displaced = false;
    // Where the end records hold the directory, the central directory
    // stands this many bytes further on: data before the archive that the
    // offsets do not count (a stub, another archive). 0 when in place.
    std::uint64_t displacement = 0;
    // The directory as the end records give it, not where it stands.
    std::uint64_t entries_here = 0;
    std::uint64_t entries = 0;
    std::uint64_t directory_size = 0;
    std::uint64_t directory_offset = 0;
    // The end record's own fields, where a ZIP64 end record holds the ones used.
    std::uint64_t plain_entries_here = 0;
    std::uint64_t plain_entries = 0;
    std::uint64_t plain_directory_size = 0;
    OffsetField directory_offset_field;  // in the end record (32 bits)
    OffsetField zip64_directory_field;   // in the ZIP64 end record
    OffsetField locator_field;           // the locator's pointer to it
    // Another end record before this one and within a comment's reach of
    // the end of the file, whose own directory holds up where it says:
    // the one some readers take (0: none).
    std::uint64_t rival_at = 0;

    // Where the end records begin, which the central directory may not
    // pass: the ZIP64 end record where there is one, else the end record.
    std::uint64_t records_at() const { return zip64 ? zip64_record_at : end_record_at; }
};

// Finds the end records of the archive on fd (size bytes) as readers do,
// searching back from the end of the file through all of it: the last end
// record whose central directory holds up (a directory record where its
// end records say, or as far before them as its size, behind data the
// offsets do not count), with ZIP64 records only where the locator before
// it points at a real ZIP64 end record; else the last one whose comment
// ends the file. Holes are skipped, and each candidate is judged from the
// bytes read for the search where it can be. Returns empty or what is wrong.
std::string find_end_records(int fd, std::uint64_t size, EndRecords &ends);

// Calls visit(at, record) for each end record signature within a comment's
// reach of the end of the file that has its 22 bytes there, from the last
// back; returns the first reason it gives, or a failed read's.
std::string visit_end_records_in_reach(int fd, std::uint64_t size,
                                       const std::function<std::string(std::uint64_t, const unsigned char *)> &visit);

// Whether a 32-bit (or 16-bit) field of the end record that is not full
// disagrees with what the ZIP64 end record says.
bool end_records_disagree(const EndRecords &ends);

// One central-directory record, as marking and explaining need it.
struct DirectoryRecord {
    std::uint64_t at = 0;
    std::uint64_t length = 0;
    const unsigned char *bytes = nullptr;  // the whole record, valid while the window holds it
    std::uint16_t flags = 0;
    std::uint64_t disk = 0;
    std::uint64_t compressed_size = 0;  // with its ZIP64 value where the field defers to it
    std::uint64_t size = 0;             // the same
    OffsetField offset;                 // the local header's, with its ZIP64 value where the field defers to it
    // The same offset again in a ZIP64 block that holds every field.
    bool has_twin = false;
    OffsetField twin;
    const unsigned char *name = nullptr;  // valid while the window holds the record
    std::uint16_t name_length = 0;
};

// Reads the directory record at `at` through the window.
std::string read_directory_record(ReadWindow &window, std::uint64_t at, DirectoryRecord &parsed);

// The local header a directory record points at, read through a window
// that ends where the central directory begins.
struct LocalHeader {
    std::uint64_t length = 0;  // with its name and extra field, cut at the window's end
    std::uint16_t flags = 0;
    std::uint32_t compressed_size = 0;  // its own 32-bit field
    unsigned zip64_blocks = 0;          // ZIP64 blocks in its extra field
};

// Reads and checks the local header `record` points at: one there, with
// the record's name. Returns empty or why not (local_header_mismatch
// where none with that name ends before headers_end).
extern const char local_header_mismatch[];
std::string read_local_header(ReadWindow &headers, std::uint64_t headers_end, const DirectoryRecord &record,
                              LocalHeader &header);

// The name a local header must carry: its bytes where they are at hand,
// else its length and name_hash, which stand for it where a record is not
// kept (a 64-bit FNV-1a hash).
struct ExpectedName {
    const unsigned char *bytes = nullptr;
    std::uint16_t length = 0;
    std::uint64_t hash = 0;
};
std::uint64_t name_hash(const unsigned char *name, std::size_t length);

// The same for the local header at `at` and the name expected there.
std::string read_local_header(ReadWindow &headers, std::uint64_t headers_end, std::uint64_t at,
                              const ExpectedName &name, LocalHeader &header);

// Where the archive on fd begins, judged from its central directory as its
// end records (which find_end_records found) place it, for a file that does
// not begin with one: -1 when that cannot be told.
long long archive_start(int fd, std::uint64_t size, const EndRecords &ends);

// The name of the entry whose directory record is at record_at, printable
// in one line: control bytes escaped as in file names, a long one cut.
std::string entry_name(int fd, std::uint64_t record_at);

// "damaged: WHAT runs past the end of the file", or the failed read's error.
std::string failed_read(const char *what);

#endif
