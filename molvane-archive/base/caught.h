// What is said of an exception caught where a file, or a thread of create,
// is handled: memory running out above all, so that one message names it
// and the tool goes on to its clean-up rather than end in std::terminate.
#ifndef MOLVANE_ARCHIVE_CAUGHT_H
#define MOLVANE_ARCHIVE_CAUGHT_H

#include <exception>
#include <string>

// The system's text for ENOMEM for std::bad_alloc, the exception's own text
// (escaped) for another, and "an unexpected error" for anything else.
std::string caught_reason(const std::exception_ptr &caught);

#endif
