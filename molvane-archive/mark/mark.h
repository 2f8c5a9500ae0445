// Marks a ZIP archive by one exact edit: the marker block goes into the
// extra field of the local header at offset 0, every later byte moves by
// four, and the offset fields that point past the insertion grow by four.
// Nothing else changes. The plan is mark_plan.h's; the result is read back
// apart (read_back.h).
#ifndef MOLVANE_ARCHIVE_MARK_H
#define MOLVANE_ARCHIVE_MARK_H

#include "mark/mark_plan.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct MarkPlan {
    ArchiveLayout layout;
    std::vector<unsigned char> header;  // the file's bytes before the marker
};

// Why a file that does not pass the runner's check cannot be marked, judged
// from its beginning (`bytes`, `count` as the runner's one read gave them)
// and its end records: not a ZIP file, an empty archive, a segment of a
// split archive, data before the first entry, a header cut short, or no room
// for the marker within the runner's read. Empty when nothing there stands
// in the way.
std::string refuse_beginning(int fd, std::uint64_t size, const unsigned char *bytes, ssize_t count);

// Reads the archive on fd (size bytes) and plans the edit. Returns empty or
// why it cannot be marked exactly; call after refuse_beginning accepted it.
std::string plan_marking(int fd, std::uint64_t size, const unsigned char *bytes, ssize_t count, MarkPlan &plan);

// Writes the marked archive to out (empty, at offset 0). Returns empty or
// the reason.
std::string write_marked(int in, int out, const MarkPlan &plan);

// Copies length bytes of in from `from` to out at `to`, in the kernel where
// it can, keeping holes. Returns empty or the reason.
std::string copy_bytes(int in, int out, std::uint64_t from, std::uint64_t to, std::uint64_t length);

#endif
