// Marks a ZIP archive through libzip and checks the result, over libzip
// sources, so that files and memory buffers take the same path.
#ifndef MOLVANE_ARCHIVE_MARK_H
#define MOLVANE_ARCHIVE_MARK_H

#include <string>
#include <sys/types.h>
#include <vector>
#include <zip.h>

// What must be the same of every entry before and after marking.
struct EntryRecord {
    std::string name;  // as stored, undecoded
    zip_uint32_t crc = 0;
    zip_uint64_t size = 0;
    zip_uint64_t compressed_size = 0;
    zip_int32_t method = 0;
    zip_uint16_t encryption = 0;

    bool operator==(const EntryRecord &other) const;
};

// Why the file whose beginning this is may not be marked, judged before
// libzip reads it: not a ZIP file, data before the first entry, or no room
// for the marker within the runner's read. Empty when nothing stands in the way.
std::string refuse_beginning(const unsigned char *bytes, ssize_t count);

// Opens the archive that `source` reads (the caller keeps its reference),
// adds a marker block to the local header of the entry at offset 0, and has
// libzip write the whole archive through the source's write side. `bytes`
// is the archive's beginning as the runner reads it, which refuse_beginning
// accepted. Fills `entries` for verify_marked. Returns empty or the reason.
std::string mark_source(zip_source_t *source, const unsigned char *bytes, ssize_t count,
                        std::vector<EntryRecord> &entries);

// Reads the archive that `source` holds (the caller keeps its reference):
// its beginning must pass the runner's check and its entries must be
// `expected`. Returns empty or the reason.
std::string verify_marked(zip_source_t *source, const std::vector<EntryRecord> &expected);

#endif
