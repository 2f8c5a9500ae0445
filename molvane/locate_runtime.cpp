#include "locate_runtime.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Cuts the last component, with the separator before it, off path.
// Returns false when there is no separator left to cut at.
bool strip_last_component(char *path)
{
    char *separator = strrchr(path, '/');
    if (separator == nullptr) {
        return false;
    }
    *separator = '\0';
    return true;
}

}  // namespace

int locate_runtime(const char *invoked_path, char *out_path, int levels)
{
    if (realpath(invoked_path, out_path) == nullptr) {
        return errno;
    }
    for (int level = 0; level < levels; ++level) {
        if (!strip_last_component(out_path)) {
            // The runtime home would lie above the root directory: there is
            // no such directory, so the answer is "No such file or directory".
            errno = ENOENT;
            return errno;
        }
    }
    strcat(out_path, runtime_suffix);
    return 0;
}
