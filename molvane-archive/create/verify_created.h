// The archive create has written, read back before it takes OUTPUT's name:
// the runner's check of its beginning, its end records, every central
// directory record against what the writer meant to write (names, methods,
// sizes, CRC-32s the compressing threads reported, offsets, modes), and
// every local header against its record. The end records are found, and
// the directory read, by the tool's own reader (zip_reader.h), apart from
// the writer's records code, over the file's bytes alone.
#ifndef MOLVANE_ARCHIVE_VERIFY_CREATED_H
#define MOLVANE_ARCHIVE_VERIFY_CREATED_H

#include "zip/zip_records.h"

#include <cstdint>
#include <string>
#include <vector>

// Returns empty, or what differs. The local headers of a big archive are
// read by up to `jobs` threads at once.
std::string verify_created(int fd, std::uint64_t size, const std::vector<EntryRecord> &expected, DosTime time,
                           unsigned jobs);

#endif
