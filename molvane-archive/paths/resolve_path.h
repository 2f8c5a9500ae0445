// One walk of a path, one component at a time, from held directory
// descriptors: every component is opened without following a link
// (O_PATH | O_NOFOLLOW), and a symbolic link met on the way, the last
// component included, is followed only where no other user can have placed
// or moved it. Everything after the walk works on the descriptors it found,
// so that no name is looked up twice.
#ifndef MOLVANE_ARCHIVE_RESOLVE_PATH_H
#define MOLVANE_ARCHIVE_RESOLVE_PATH_H

#include "base/held_fd.h"

#include <string>
#include <sys/stat.h>

// What the walk found at the end of the path.
struct Resolved {
    HeldFd parent;          // O_PATH: the directory that holds `name`; none where
                            // the path ends in a directory or in a link in /proc
    std::string directory;  // that directory as walked, absolute, for messages
    std::string name;
    HeldFd file;            // O_PATH: what stands there; none for a name still free
    struct stat status {};  // of `file`
};

// Why the walk stopped.
struct WalkFailure {
    int error = 0;            // the system's error; 0 where a link was refused
    std::string refusal;      // which link was not followed and why, names shown escaped
    bool on_the_way = false;  // before the last component: its directory cannot be reached
};

// Walks `path`. may_be_missing: the last component may be a name still free
// (a new file), and a symbolic link there whose target does not exist is
// taken as the name itself (it is replaced, as a dangling link should be).
// A path that ends in '/' must end in a directory. Links in /proc (such as
// /proc/self/fd/N) are followed by the kernel, as the descriptor they are,
// never read as a name. Returns false with `failure` filled.
bool resolve_path(const std::string &path, bool may_be_missing, Resolved &found, WalkFailure &failure);

// As resolve_path of a file that must exist, but a symbolic link as the
// last component of a path that does not end in '/' is itself what is
// found, never followed (create stores it as a link). A link in /proc is
// still followed, as the descriptor it is.
bool resolve_path_to_link(const std::string &path, Resolved &found, WalkFailure &failure);

#endif
