// Reads a marked archive back against its original, as a reading of its
// own: the result's own end records and central directory, found in the
// result, with the marker taken out and every offset moved back, must give
// the original's bytes everywhere but in the entries' data. It shares with
// the plan only the reader's search for the end records and the window:
// its records are parsed here, apart from the reader that planned the
// edit, so that a slip in the one is not repeated in the check of its
// result.
#ifndef MOLVANE_ARCHIVE_READ_BACK_H
#define MOLVANE_ARCHIVE_READ_BACK_H

#include <string>

// Reads out back against in: the runner's check of its first 65,535 bytes,
// the size, the first header with the marker taken out, every byte of the
// first 65,535 after it, and every byte but the entries' data from there
// on, found and moved back by the result's own directory. Returns empty or
// the reason.
std::string verify_marked(int in, int out);

#endif
