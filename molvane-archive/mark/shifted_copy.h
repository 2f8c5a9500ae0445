// The one copy of a stretch of one file into another, for every stretch
// marking writes: the entries' data, the central directory and the end
// records, and whatever lies between or after them. Holes stay holes; the
// offset fields that move are written with their new values as the bytes
// pass. A copy that keeps every byte where it was is left to the kernel
// (copy_file_range); one that shifts, or that the kernel cannot do between
// the two files, goes through one buffer.
#ifndef MOLVANE_ARCHIVE_SHIFTED_COPY_H
#define MOLVANE_ARCHIVE_SHIFTED_COPY_H

#include "zip/offset_fields.h"

#include <cstdint>
#include <string>

// Copies length bytes of in from offset `from` to out at offset `to`, with
// every field of `moved` (at in's offsets; none where it is null) holding
// its moved value. Returns empty or the reason.
std::string shifted_copy(int in, int out, std::uint64_t from, std::uint64_t to, std::uint64_t length,
                         FieldStream *moved);

// The reasons a copy gives: a write to the new file that failed with
// `error`; a read of the original that failed with `error`, or found it
// shorter than its layout said (error 0).
std::string write_failure(int error);
std::string read_failure(int error);

#endif
