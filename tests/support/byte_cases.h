// Beginnings of files, each with the runner's verdict on it: the table that
// the runner's unit tests and the archive tool's process tests share.
#ifndef TESTS_SUPPORT_BYTE_CASES_H
#define TESTS_SUPPORT_BYTE_CASES_H

#include "archive_builder.h"

#include <ostream>
#include <vector>

namespace test_support {

enum class Verdict { accepted, invalid_file, bad_magic };

struct BytesCase {
    const char *name;
    Bytes bytes;
    Verdict expected;
};

std::vector<BytesCase> bytes_cases();

std::ostream &operator<<(std::ostream &out, const BytesCase &c);

}  // namespace test_support

#endif
