// The plan of marking's edit: four bytes inserted where the first local
// header's extra field ends. The archive is read through the one reader
// and checked for everything that would keep the edit from being exact;
// the offset fields that move are found anew, in file order, as the copy
// passes them, so that the plan holds nothing per entry.
#ifndef MOLVANE_ARCHIVE_MARK_PLAN_H
#define MOLVANE_ARCHIVE_MARK_PLAN_H

#include "zip/offset_fields.h"
#include "zip/read_window.h"
#include "zip/zip_reader.h"

#include <cstdint>
#include <string>

// Why an archive whose central directory is encrypted cannot be marked.
extern const char encrypted_directory_reason[];

// Why data before the archive keeps it from being marked: `length` bytes
// of it, `perhaps` what it may be, before `what`.
std::string other_data_before(std::uint64_t length, const char *perhaps, const char *what);

struct ArchiveLayout {
    std::uint64_t size = 0;
    std::uint64_t marker_at = 0;    // the first entry's extra field ends here
    std::uint16_t first_flags = 0;  // the first local header's general-purpose flags
    EndRecords ends;                // their offset fields with the values they move to
};

// Reads the layout of the archive on fd, whose first local header's extra
// field ends at marker_at, and checks that inserting four bytes there can
// be done exactly: a single-segment archive with nothing before it, a
// central directory that is not encrypted, end records that agree,
// records that each point at a local header of the same name that gives
// its entry no more data than the record, one of them at offset 0, no two
// at the same one, entries whose data ends before the next header, and
// room in every offset field. Returns empty or why it cannot.
std::string read_layout(int fd, std::uint64_t size, std::uint64_t marker_at, ArchiveLayout &layout);

// The offset fields that move, at the original's offsets, in file order:
// every record's offset of a local header past the insertion, then the end
// records' offsets of the directory and of the ZIP64 end record. Read anew
// from fd as they are asked for.
class MovedFields : public FieldStream {
public:
    MovedFields(int fd, const ArchiveLayout &layout);

protected:
    bool next(OffsetField &field) override;

private:
    const ArchiveLayout &layout_;
    ReadWindow window_;
    std::uint64_t record_at_;
    std::uint64_t directory_end_;
    OffsetField queued_[3];
    unsigned queued_count_ = 0;
    unsigned queued_next_ = 0;
    bool ends_queued_ = false;
};

#endif
