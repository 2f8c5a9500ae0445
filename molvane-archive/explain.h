// Puts into words why the runner refuses a file's beginning.
#ifndef MOLVANE_ARCHIVE_EXPLAIN_H
#define MOLVANE_ARCHIVE_EXPLAIN_H

#include <cstdint>
#include <string>
#include <sys/types.h>

// Facts about a beginning that the runner refuses, read the way the runner
// reads it: the bytes, as many as one read returned (count may be -1).
struct HeaderFacts {
    bool has_signature = false;  // a whole local file header stands at offset 0
    long long extra_begin = 0;   // with one: the first entry's extra field, [begin, end)
    long long extra_end = 0;
};

HeaderFacts read_header_facts(const unsigned char *bytes, ssize_t count);

// What a file begins with, as far as marking it and explaining it go.
enum class StartKind {
    local_header,                  // a local file header at offset 0
    empty_archive,                 // a ZIP archive with no entries: its end record alone
    first_segment,                 // the first segment of a split archive (the spanning signature)
    whole_behind_spanning_marker,  // one whole archive after the 4-byte spanning signature
    other_segment,                 // a later segment of a split archive
    directory_first,               // the central directory at offset 0, the entries after it
    after_stub,                    // a ZIP archive after stub_length bytes of other data
    unknown,
};

struct Start {
    StartKind kind = StartKind::unknown;
    long long stub_length = 0;
};

// Judges the beginning and, where that does not tell, the end records of
// the file on fd (size bytes): those may lie anywhere, past the runner's
// read too.
Start classify_start(int fd, std::uint64_t size, const unsigned char *bytes, ssize_t count);

// What in the first entry's extra field would hide a marker block added at
// its end from the runner's walk: bytes at its end that are no block, or a
// block that runs past it. Empty when nothing does.
std::string first_extra_problem(const unsigned char *bytes, const HeaderFacts &facts);

// The reason for an empty archive or a segment of a split archive.
std::string describe_start(const Start &start);

// One line for a user: why `check_archive_bytes` refuses these bytes of the
// file on fd (size bytes). read_error is the error number of a failed read,
// 0 otherwise. missing_marker is set when the header is whole and only the
// marker block is missing, which is where mark may help. Call only for a
// refused beginning.
std::string explain_rejection(int fd, std::uint64_t size, const unsigned char *bytes, ssize_t count, int read_error,
                              bool &missing_marker);

// `word` quoted for a POSIX shell, and made safe to paste as an operand:
// a name that begins with '-' gets "./" before it.
std::string shell_quoted(const std::string &word);

#endif
