// The walk of the tree create archives: from the descriptor of DIR, one
// directory at a time, every name found by fstatat without following a
// link, then opened from the directory held, without following one, and
// taken only as the inode it was found to be. Names come out in bytewise
// order of the names they are stored under.
#ifndef MOLVANE_ARCHIVE_TREE_WALK_H
#define MOLVANE_ARCHIVE_TREE_WALK_H

#include "base/held_fd.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>

enum class EntryKind { file, directory, link };

// One thing found under DIR.
struct TreeEntry {
    std::string name;  // relative to DIR; a directory's ends in "/"
    EntryKind kind = EntryKind::file;
    HeldFd file;            // a regular file, open for reading
    struct stat status {};  // of `file`, or of the directory or link
    std::string target;     // a link's
    // A file the walk leaves to be opened where it is read (open_entry):
    // the directory it was found in, held, and its name there. `status` is
    // then what fstatat found.
    std::shared_ptr<const HeldFd> directory;
    std::string leaf;
};

// Called for each entry, in order; returns false to end the walk.
using TreeVisitor = std::function<bool(TreeEntry &)>;

// Walks the directory open at `directory_fd` (O_RDONLY | O_DIRECTORY), DIR
// as given being `root`. Returns empty, or why the walk stopped, naming the
// entry (its path from `root`, escaped) and
// saying what it is: a device, FIFO or socket, a name that changed while it
// was walked, or the system's error.
// Files smaller than `open_later_below` bytes are not opened by the walk
// (see TreeEntry::directory).
std::string walk_tree(int directory_fd, const std::string &root, std::uint64_t open_later_below,
                      const TreeVisitor &visit);

// Opens a file the walk left to be opened, as the walk would have: from its
// directory, without following a link, only as the inode that was found.
// Returns empty, or the refusal, naming it after `shown_root`.
std::string open_entry(const TreeEntry &entry, const std::string &shown_root, HeldFd &file, struct stat &status);

// DIR as the walk's messages show it, "/" after it.
std::string shown_root_of(const std::string &root);

#endif
