/*
 * Finds a file by name and opens it only if it is a regular one, leaving the descriptor and its
 * status in `beginning`.
 */
#include "mark/beginning.h"

#include "base/file_kind.h"
#include "base/system_calls.h"

std::string open_to_read(const std::string &file, Place &place, Beginning &beginning, bool &is_directory)
{
    std::string reason = place.find(file, true);
    is_directory = reason.empty() && S_ISDIR(place.status().st_mode);
    if (!reason.empty() || is_directory) {
        return reason;
    }
    if (!S_ISREG(place.status().st_mode)) {
        return "not a regular file (" + special_kind(place.status().st_mode) + ")";
    }
    beginning.file.reset(place.open_for_reading(reason));
    // Taken from the open descriptor, so size and owner describe the file that will be read, even
    // if the name changed since the walk.
    if (beginning.fd() >= 0 && fstat(beginning.fd(), &beginning.status) != 0) {
        reason = system_failure("cannot open", errno);
    }
    return reason;
}
