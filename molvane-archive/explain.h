// Puts into words why the runner refuses a file's beginning.
#ifndef MOLVANE_ARCHIVE_EXPLAIN_H
#define MOLVANE_ARCHIVE_EXPLAIN_H

#include <string>
#include <sys/types.h>

// Facts about a beginning that the runner refuses, read the way the runner
// reads it: the bytes, as many as one read returned (count may be -1).
struct HeaderFacts {
    bool has_signature = false;  // a whole local file header stands at offset 0
    long long stub_length = -1;  // without one: where one stands further on, or -1
    long long extra_begin = 0;   // with one: the first entry's extra field, [begin, end)
    long long extra_end = 0;
};

HeaderFacts read_header_facts(const unsigned char *bytes, ssize_t count);

// One line for a user: why `check_archive_bytes` refuses these bytes of
// `file`. read_error is the error number of a failed read, 0 otherwise. Call
// only for a refused beginning.
std::string explain_rejection(const unsigned char *bytes, ssize_t count, int read_error, const std::string &file);

#endif
