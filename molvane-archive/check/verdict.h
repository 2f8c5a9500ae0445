// check's verdict on one FILE, judged by the runner's own check of the
// same bytes; for a file that lacks only the marker, whether mark would add
// one, by mark's own plan.
#ifndef MOLVANE_ARCHIVE_VERDICT_H
#define MOLVANE_ARCHIVE_VERDICT_H

#include <string>

// The line check prints of `file` after its name: "application archive", or
// "not an application archive: " and why. `passes`: the former.
std::string verdict_of(const std::string &file, bool &passes);

#endif
