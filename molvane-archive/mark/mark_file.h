// mark's whole policy for one FILE: where the result goes (in place, or a
// new OUTPUT, never another name of FILE), when there is nothing to do, and
// what the result keeps of the original (in place: its owner, permissions
// and attributes; a new OUTPUT: the caller's, with FILE's permission bits
// less the umask).
#ifndef MOLVANE_ARCHIVE_MARK_FILE_H
#define MOLVANE_ARCHIVE_MARK_FILE_H

#include <string>

// Marks input into output (empty: in place). Returns empty or the reason.
std::string mark_file(const std::string &input, const std::string &output);

#endif
