// The descriptor walk's steps, for the merged walk of the sources
// (merged_walk.h): a directory held open is listed whole, every name found
// by fstatat without following a link; each name is then opened from the
// directory held, without following one, and taken only as the inode it
// was found to be.
#ifndef MOLVANE_ARCHIVE_TREE_WALK_H
#define MOLVANE_ARCHIVE_TREE_WALK_H

#include "base/held_fd.h"
#include "base/shown_name.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

enum class EntryKind { file, directory, link };

// A directory the walk holds, and how messages name what it holds: its
// path as given, escaped, "/" after it. Without a descriptor, the PATH of
// a SOURCE that is itself an entry (a file or a link given a NAME).
struct HeldDirectory {
    HeldFd fd;
    std::string shown;            // "DIR/sub/", or a file's "PATH"
    std::size_t name_length = 0;  // of the archive name its entries' names begin with

    // How messages name the entry of archive name `name` found in it.
    std::string shown_entry(const std::string &name) const { return shown + ::shown(name.substr(name_length)); }
};

// One thing to be stored.
struct TreeEntry {
    std::string name;  // in the archive; a directory's ends in "/"
    EntryKind kind = EntryKind::file;
    HeldFd file;            // a regular file, open for reading
    struct stat status {};  // of `file`, or of the directory or link
    std::string target;     // a link's
    // Where it was found, which names it in messages.
    std::shared_ptr<const HeldDirectory> found_in;
    // A file the walk leaves to be opened where it is read (open_entry):
    // the directory it was found in, held, and its name there. `status` is
    // then what fstatat found.
    std::shared_ptr<const HeldDirectory> directory;
    std::string leaf;
};

// Called for each entry, in order; returns false to end the walk.
using TreeVisitor = std::function<bool(TreeEntry &)>;

// One name found in a directory.
struct Found {
    std::string name;  // in its directory
    std::string key;   // what it sorts by: the name, "/" after a directory's
    struct stat status {};
};

// Lists the directory held: every name in it, with what fstatat finds.
// Returns empty, or the refusal, naming the directory or the name.
std::string list_directory(const HeldDirectory &directory, std::vector<Found> &found);

// Takes what was found in `directory` as the entry `name`: a regular file
// opened (or, below `open_later_below` bytes, left to be opened), a link
// read, a directory opened (in `entry.file`). Returns empty, or the refusal,
// naming it and saying what it is: a device, FIFO or socket, a file with
// other names another user may have made, a name that changed while it was
// walked, or the system's error.
std::string take_found(const std::shared_ptr<const HeldDirectory> &directory, const Found &found, std::string name,
                       std::uint64_t open_later_below, TreeEntry &entry);

// Opens the directory `found` in `parent` as take_found does, held as the
// directory whose entries' names begin with `prefix` ("a/b/"). Returns
// empty, or the refusal.
std::string open_found_directory(const std::shared_ptr<const HeldDirectory> &parent, const Found &found,
                                 const std::string &prefix, std::shared_ptr<HeldDirectory> &held);

// Why a regular file with status `file`, found in the directory on
// `directory_fd`, may not be archived for its other names, or empty. Names
// it `shown_name`.
std::string other_names_refusal(int directory_fd, const struct stat &file, const std::string &shown_name);

// Opens a file the walk left to be opened, as the walk would have: from its
// directory, without following a link, only as the inode that was found.
// Returns empty, or the refusal.
std::string open_entry(const TreeEntry &entry, HeldFd &file, struct stat &status);

// Reads the target of the link open at `link_fd` (O_PATH), of status
// `status`; false with errno set where it cannot.
bool read_link_target(int link_fd, const struct stat &status, std::string &target);

// DIR as the walk's messages show it, "/" after it.
std::string shown_root_of(const std::string &root);

// Why the entry `name` cannot be stored, "the name is ..." (or empty).
std::string name_refusal(const std::string &name);

#endif
