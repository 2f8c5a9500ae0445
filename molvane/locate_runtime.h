// Finds the runtime launcher from the path under which the runner was started.
#ifndef MOLVANE_LOCATE_RUNTIME_H
#define MOLVANE_LOCATE_RUNTIME_H

#include <limits.h>
#include <stddef.h>

// Appended to the runtime home; it begins with its own separator.
constexpr char runtime_suffix[] = "/bin/orvik";

// Smallest buffer that holds every result: realpath writes at most PATH_MAX
// bytes with the NUL, stripping only shortens that, and the suffix adds its
// characters.
constexpr size_t runtime_path_size = PATH_MAX + sizeof runtime_suffix - 1;

// Resolves invoked_path into out_path (runtime_path_size bytes at least),
// strips its last `levels` components and appends runtime_suffix.
// Returns 0, or the failing error number, which is also left in errno.
int locate_runtime(const char *invoked_path, char *out_path, int levels);

#endif
