// Each directory is read whole and its names sorted; the merged walk
// (merged_walk.cpp) then takes them one by one.
#include "create/tree_walk.h"

#include "base/file_kind.h"
#include "base/system_calls.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace {

std::string refusal(const std::string &shown_name, const std::string &why)
{
    return "cannot archive " + shown_name + ": " + why;
}

std::string changed(const std::string &shown_name)
{
    return refusal(shown_name, "it changed while the tree was being read");
}

bool same_file(const struct stat &one, const struct stat &other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino &&
           (one.st_mode & S_IFMT) == (other.st_mode & S_IFMT);
}

// Opens `leaf` in the directory, not following a link, as the inode
// `expected` is; the refusals name it as the entry `name` found there (only
// then: names are escaped for messages alone).
std::string open_as_found(const HeldDirectory &directory, const std::string &name, const std::string &leaf,
                          const struct stat &expected, int flags, HeldFd &file, struct stat &status)
{
    file.reset(openat(directory.fd.get(), leaf.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        const int error = errno;
        return error == ENOENT || error == ELOOP || error == ENOTDIR
                   ? changed(directory.shown_entry(name))
                   : refusal(directory.shown_entry(name), std::strerror(error));
    }
    if (fstat(file.get(), &status) != 0 || !same_file(status, expected)) {
        file.reset();
        return changed(directory.shown_entry(name));
    }
    return {};
}

std::string read_link(const HeldDirectory &directory, const Found &found, const std::string &name, TreeEntry &entry)
{
    HeldFd link;
    std::string reason = open_as_found(directory, name, found.name, found.status, O_PATH, link, entry.status);
    if (reason.empty() && !read_link_target(link.get(), entry.status, entry.target)) {
        reason = refusal(directory.shown_entry(name), system_failure("cannot read the link", errno));
    }
    return reason;
}

}  // namespace

std::string list_directory(const HeldDirectory &directory, std::vector<Found> &found)
{
    const int directory_fd = directory.fd.get();
    const int listing_fd = openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *listing = listing_fd < 0 ? nullptr : fdopendir(listing_fd);
    if (listing == nullptr) {
        const int error = errno;
        if (listing_fd >= 0) {
            close(listing_fd);
        }
        return refusal(directory.shown, system_failure("cannot read the directory", error));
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
            const std::string shown_name = directory.shown + shown(name);
            reason = errno == ENOENT ? changed(shown_name) : refusal(shown_name, std::strerror(errno));
            break;
        }
        one.key = S_ISDIR(one.status.st_mode) ? name + "/" : name;
        found.push_back(std::move(one));
        errno = 0;
    }
    if (reason.empty() && errno != 0) {
        reason = refusal(directory.shown, system_failure("cannot read the directory", errno));
    }
    closedir(listing);
    return reason;
}

// Where the kernel lets anyone link what they cannot read (its
// protected_hardlinks off), a user who may write the directory can have
// linked any file there, another user's or root's own: such a file is
// taken only where the directory and the file have one owner and no one
// else may write the directory.
std::string other_names_refusal(int directory_fd, const struct stat &file, const std::string &shown_name)
{
    if (file.st_nlink <= 1) {
        return {};
    }
    struct stat holder {};
    if (fstat(directory_fd, &holder) != 0) {
        return refusal(shown_name, system_failure("cannot examine its directory", errno));
    }
    if (holder.st_uid == file.st_uid && (holder.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        return {};
    }
    return refusal(shown_name,
                   "it has " + std::to_string(file.st_nlink) +
                       " names, in a directory that another user may write or owns, who may have linked it there; "
                       "copy it instead");
}

std::string take_found(const std::shared_ptr<const HeldDirectory> &directory, const Found &found, std::string name,
                       std::uint64_t open_later_below, TreeEntry &entry)
{
    entry.name = std::move(name);
    const std::string &stored = entry.name;
    entry.found_in = directory;
    const mode_t type = found.status.st_mode & S_IFMT;
    if (type == S_IFREG && found.status.st_nlink > 1) {
        std::string reason = other_names_refusal(directory->fd.get(), found.status, directory->shown_entry(stored));
        if (!reason.empty()) {
            return reason;
        }
    }
    if (type == S_IFREG && static_cast<std::uint64_t>(found.status.st_size) < open_later_below) {
        // Opened where it is read, beside the others, from this directory.
        entry.kind = EntryKind::file;
        entry.status = found.status;
        entry.directory = directory;
        entry.leaf = found.name;
        return {};
    }
    if (type == S_IFREG) {
        entry.kind = EntryKind::file;
        // Never waits on what a FIFO swapped in would be: it is refused as
        // changed once opened. (O_NONBLOCK stays: reads of a regular file
        // ignore it.)
        return open_as_found(*directory, stored, found.name, found.status, O_RDONLY | O_NONBLOCK, entry.file,
                             entry.status);
    }
    if (type == S_IFLNK) {
        entry.kind = EntryKind::link;
        return read_link(*directory, found, stored, entry);
    }
    if (type == S_IFDIR) {
        entry.kind = EntryKind::directory;
        return open_as_found(*directory, stored, found.name, found.status, O_RDONLY | O_DIRECTORY, entry.file,
                             entry.status);
    }
    return refusal(directory->shown_entry(stored), "it is " + special_kind(found.status.st_mode) +
                                                       "; only files, directories and symbolic links are archived");
}

std::string open_found_directory(const std::shared_ptr<const HeldDirectory> &parent, const Found &found,
                                 const std::string &prefix, std::shared_ptr<HeldDirectory> &held)
{
    TreeEntry opened;
    std::string reason = take_found(parent, found, prefix, 0, opened);
    if (!reason.empty()) {
        return reason;
    }
    held = std::make_shared<HeldDirectory>();
    held->fd = std::move(opened.file);
    held->shown = parent->shown_entry(prefix);
    held->name_length = prefix.size();
    return {};
}

bool read_link_target(int link_fd, const struct stat &status, std::string &target)
{
    std::vector<char> buffer(static_cast<std::size_t>(status.st_size) + 1);
    for (;;) {
        const ssize_t length = readlinkat(link_fd, "", buffer.data(), buffer.size());
        if (length < 0) {
            return false;
        }
        if (static_cast<std::size_t>(length) < buffer.size()) {
            target.assign(buffer.data(), static_cast<std::size_t>(length));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string shown_root_of(const std::string &root)
{
    return root.empty() || root.back() == '/' ? shown(root) : shown(root) + "/";
}

std::string name_refusal(const std::string &name)
{
    return name.size() > 0xFFFF ? "the name is longer than a ZIP file can hold" : std::string();
}

std::string open_entry(const TreeEntry &entry, HeldFd &file, struct stat &status)
{
    // As the walk opens a file (take_found), so that a FIFO swapped in is
    // refused, not waited on.
    return open_as_found(*entry.directory, entry.name, entry.leaf, entry.status, O_RDONLY | O_NONBLOCK, file, status);
}
