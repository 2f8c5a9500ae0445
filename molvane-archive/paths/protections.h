// Who may do what with a new file: one that replaces a file in place has
// what the file that was read had (mark); a new OUTPUT is the caller's
// (mark -o, create).
#ifndef MOLVANE_ARCHIVE_PROTECTIONS_H
#define MOLVANE_ARCHIVE_PROTECTIONS_H

#include <string>
#include <sys/stat.h>

// Gives the file on `to` the owner, group, mode and every extended
// attribute (ACLs and file capabilities among them) of the file on `from`,
// whose status is `read`, and takes from it any attribute that one lacks.
// An owner or group that cannot be kept takes the set-user-ID and
// set-group-ID bits with it, as `cp -p` does. Returns empty, or why an
// attribute cannot be kept (the file must then not replace the original).
std::string keep_protections(int from, int to, const struct stat &read);

// A new file's permissions: `mode`'s permission bits only, and no
// set-user-ID, set-group-ID or sticky bit. Returns empty or the reason.
std::string give_permissions(int to, mode_t mode);

// The process's umask, left as it is.
mode_t current_umask();

#endif
