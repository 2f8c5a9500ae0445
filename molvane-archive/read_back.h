// Reads a marked archive back against its original, as a reading of its
// own: the result's own end records and central directory, found in the
// result, with the marker taken out and every offset moved back, must give
// the original's bytes everywhere but in the entries' data; and libzip must
// read the same entries from both.
#ifndef MOLVANE_ARCHIVE_READ_BACK_H
#define MOLVANE_ARCHIVE_READ_BACK_H

#include "mark.h"

#include <cstdint>
#include <string>
#include <vector>

// A digest of everything libzip reads of each entry of the archive on fd
// (names, CRC, sizes, method, dates, attributes, comments, local and
// central extra blocks), with the marker block added to the local extra
// field of entry `marked` (none where marked is past the end). Returns
// empty or libzip's reason.
std::string entry_digests(int fd, std::uint64_t marked, std::vector<std::uint64_t> &digests);

// Reads out back against in: the runner's check of its first 65,535 bytes,
// the size, the first header with the marker taken out, every byte of the
// first 65,535 after it, and every byte but the entries' data from there
// on, found and moved back by the result's own directory; then every entry
// as libzip reads it, against plan.entry_digests. Returns empty or the
// reason.
std::string verify_marked(int in, int out, const MarkPlan &plan);

#endif
