// Each directory is read whole, its names sorted, and then taken one by
// one; the descriptors held are those of the directories from DIR down to
// the one being read.
#include "create/tree_walk.h"

#include "base/file_kind.h"
#include "base/shown_name.h"
#include "base/system_calls.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

// One walk's fixed parts.
struct Walk {
    std::string shown_root;  // DIR as given, escaped, "/" after it: names in messages start with it
    const TreeVisitor &visit;
    std::uint64_t open_later_below = 0;
    bool stopped = false;
};

struct Found {
    std::string name;  // in its directory
    std::string key;   // what it sorts by: the name, "/" after a directory
    struct stat status {};
};

std::string refusal(const Walk &walk, const std::string &name, const std::string &why)
{
    return "cannot archive " + walk.shown_root + shown(name) + ": " + why;
}

std::string changed(const Walk &walk, const std::string &name)
{
    return refusal(walk, name, "it changed while the tree was being read");
}

bool same_file(const struct stat &one, const struct stat &other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino &&
           (one.st_mode & S_IFMT) == (other.st_mode & S_IFMT);
}

// Opens `leaf` in the directory, not following a link, as the inode
// `expected` is; the refusals name it `shown_name`.
std::string open_as_found(const std::string &shown_name, int directory_fd, const std::string &leaf,
                          const struct stat &expected, int flags, HeldFd &file, struct stat &status)
{
    file.reset(openat(directory_fd, leaf.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    std::string changed_text = "cannot archive " + shown_name + ": it changed while the tree was being read";
    if (file.get() < 0) {
        return errno == ENOENT || errno == ELOOP || errno == ENOTDIR
                   ? changed_text
                   : "cannot archive " + shown_name + ": " + std::strerror(errno);
    }
    if (fstat(file.get(), &status) != 0 || !same_file(status, expected)) {
        file.reset();
        return changed_text;
    }
    return {};
}

// The names in a directory, with what each is, sorted.
std::string list_directory(const Walk &walk, int directory_fd, const std::string &prefix, std::vector<Found> &found)
{
    const int listing_fd = openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *listing = listing_fd < 0 ? nullptr : fdopendir(listing_fd);
    if (listing == nullptr) {
        const int error = errno;
        if (listing_fd >= 0) {
            close(listing_fd);
        }
        return refusal(walk, prefix, system_failure("cannot read the directory", error));
    }
    std::string reason;
    errno = 0;
    while (const dirent *entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        Found one;
        one.name = name;
        if (fstatat(directory_fd, name.c_str(), &one.status, AT_SYMLINK_NOFOLLOW) != 0) {
            reason =
                errno == ENOENT ? changed(walk, prefix + name) : refusal(walk, prefix + name, std::strerror(errno));
            break;
        }
        one.key = S_ISDIR(one.status.st_mode) ? name + "/" : name;
        found.push_back(std::move(one));
        errno = 0;
    }
    if (reason.empty() && errno != 0) {
        reason = refusal(walk, prefix, system_failure("cannot read the directory", errno));
    }
    closedir(listing);
    std::sort(found.begin(), found.end(), [](const Found &one, const Found &other) { return one.key < other.key; });
    return reason;
}

// Opens what was found, not following a link, as the inode found.
std::string open_found(const Walk &walk, int directory_fd, const Found &found, const std::string &name, int flags,
                       HeldFd &file, struct stat &status)
{
    return open_as_found(walk.shown_root + shown(name), directory_fd, found.name, found.status, flags, file, status);
}

std::string read_link(const Walk &walk, int directory_fd, const Found &found, const std::string &name, TreeEntry &entry)
{
    HeldFd link;
    std::string reason = open_found(walk, directory_fd, found, name, O_PATH, link, entry.status);
    std::vector<char> target(static_cast<std::size_t>(entry.status.st_size) + 1);
    while (reason.empty()) {
        const ssize_t length = readlinkat(link.get(), "", target.data(), target.size());
        if (length < 0) {
            return refusal(walk, name, system_failure("cannot read the link", errno));
        }
        if (static_cast<std::size_t>(length) < target.size()) {
            entry.target.assign(target.data(), static_cast<std::size_t>(length));
            break;
        }
        target.resize(target.size() * 2);
    }
    return reason;
}

std::string walk_directory(Walk &walk, const std::shared_ptr<const HeldFd> &directory, const std::string &prefix);

// Why a file with more names than the one found may not be archived, or
// empty. Where the kernel lets anyone link what they cannot read (its
// protected_hardlinks off), a user who may write the directory can have
// linked any file there, another user's or root's own: such a file is
// taken only where the directory and the file have one owner and no one
// else may write the directory.
std::string other_names_refusal(const Walk &walk, int directory_fd, const Found &found, const std::string &name)
{
    if (found.status.st_nlink <= 1) {
        return {};
    }
    struct stat holder {};
    if (fstat(directory_fd, &holder) != 0) {
        return refusal(walk, name, system_failure("cannot examine its directory", errno));
    }
    if (holder.st_uid == found.status.st_uid && (holder.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        return {};
    }
    return refusal(walk, name,
                   "it has " + std::to_string(found.status.st_nlink) +
                       " names, in a directory that another user may write or owns, who may have linked it there; "
                       "copy it instead");
}

std::string take(Walk &walk, const std::shared_ptr<const HeldFd> &held, const Found &found, const std::string &prefix)
{
    const int directory_fd = held->get();
    TreeEntry entry;
    entry.name = prefix + found.key;
    std::string reason;
    const mode_t type = found.status.st_mode & S_IFMT;
    if (type == S_IFREG) {
        reason = other_names_refusal(walk, directory_fd, found, entry.name);
        if (!reason.empty()) {
            return reason;
        }
    }
    if (type == S_IFREG && static_cast<std::uint64_t>(found.status.st_size) < walk.open_later_below) {
        // Opened where it is read, beside the others, from this directory.
        entry.kind = EntryKind::file;
        entry.status = found.status;
        entry.directory = held;
        entry.leaf = found.name;
    } else if (type == S_IFREG) {
        entry.kind = EntryKind::file;
        // Never waits on what a FIFO swapped in would be: it is refused as
        // changed once opened. (O_NONBLOCK stays: reads of a regular file
        // ignore it.)
        reason = open_found(walk, directory_fd, found, entry.name, O_RDONLY | O_NONBLOCK, entry.file, entry.status);
    } else if (type == S_IFLNK) {
        entry.kind = EntryKind::link;
        reason = read_link(walk, directory_fd, found, entry.name, entry);
    } else if (type == S_IFDIR) {
        entry.kind = EntryKind::directory;
        reason = open_found(walk, directory_fd, found, entry.name, O_RDONLY | O_DIRECTORY, entry.file, entry.status);
    } else {
        return refusal(walk, entry.name,
                       "it is " + special_kind(found.status.st_mode) +
                           "; only files, directories and symbolic links are archived");
    }
    if (!reason.empty()) {
        return reason;
    }
    if (entry.kind != EntryKind::directory) {
        walk.stopped = !walk.visit(entry);
        return {};
    }
    const auto directory = std::make_shared<const HeldFd>(entry.file.release());
    walk.stopped = !walk.visit(entry);
    return walk.stopped ? std::string() : walk_directory(walk, directory, entry.name);
}

std::string walk_directory(Walk &walk, const std::shared_ptr<const HeldFd> &directory, const std::string &prefix)
{
    std::vector<Found> found;
    std::string reason = list_directory(walk, directory->get(), prefix, found);
    for (std::size_t at = 0; reason.empty() && !walk.stopped && at < found.size(); ++at) {
        reason = take(walk, directory, found[at], prefix);
    }
    return reason;
}

}  // namespace

std::string shown_root_of(const std::string &root)
{
    return root.empty() || root.back() == '/' ? shown(root) : shown(root) + "/";
}

std::string walk_tree(int directory_fd, const std::string &root, std::uint64_t open_later_below,
                      const TreeVisitor &visit)
{
    Walk walk{shown_root_of(root), visit, open_later_below};
    const auto held = std::make_shared<const HeldFd>(fcntl(directory_fd, F_DUPFD_CLOEXEC, 0));
    if (held->get() < 0) {
        return "cannot archive " + shown(root) + ": " + std::strerror(errno);
    }
    return walk_directory(walk, held, "");
}

std::string open_entry(const TreeEntry &entry, const std::string &shown_root, HeldFd &file, struct stat &status)
{
    // As the walk opens a file (take), so that a FIFO swapped in is
    // refused, not waited on.
    return open_as_found(shown_root + shown(entry.name), entry.directory->get(), entry.leaf, entry.status,
                         O_RDONLY | O_NONBLOCK, file, status);
}
