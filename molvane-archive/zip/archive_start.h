// What a file begins with, read as the runner reads its first bytes and
// as readers find its end records: the first local header's extra field,
// and where the archive starts (a local header, an empty archive, a
// segment, data before the archive, the directory first). Both check and
// mark judge a file's beginning by it.
#ifndef MOLVANE_ARCHIVE_ARCHIVE_START_H
#define MOLVANE_ARCHIVE_ARCHIVE_START_H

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

// "0x1234", as block IDs are shown; "N nouns".
std::string hex16(unsigned value);
std::string count_of(long long count, const char *noun);

#endif
