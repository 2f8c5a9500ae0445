#include "paths/resolve_path.h"

#include "base/shown_name.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// As the kernel's own limit on links followed in one lookup.
constexpr int most_links_followed = 40;

std::deque<std::string> components_of(const std::string &path)
{
    std::deque<std::string> parts;
    std::string::size_type at = 0;
    while (at < path.size()) {
        std::string::size_type slash = path.find('/', at);
        if (slash == std::string::npos) {
            slash = path.size();
        }
        if (slash > at) {
            parts.push_back(path.substr(at, slash - at));
        }
        at = slash + 1;
    }
    return parts;
}

std::string joined(const std::string &directory, const std::string &name)
{
    return directory == "/" ? "/" + name : directory + "/" + name;
}

std::string parent_of(const std::string &directory)
{
    const std::string::size_type slash = directory.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : directory.substr(0, slash);
}

// For messages only: the walk itself starts from ".".
std::string working_directory()
{
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string(".");
}

std::string owner_name(uid_t uid)
{
    struct passwd entry {};
    struct passwd *result = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr) {
        return shown(entry.pw_name);
    }
    return "uid " + std::to_string(uid);
}

bool trusted_owner(uid_t uid)
{
    return uid == geteuid() || uid == 0;
}

// The access ACL's tags and the write permission, as the kernel stores
// them in system.posix_acl_access (little-endian, after a 4-byte version).
constexpr unsigned acl_named_user = 0x02;
constexpr unsigned acl_named_group = 0x08;
constexpr unsigned acl_mask = 0x10;
constexpr unsigned acl_write = 0x02;
constexpr std::size_t acl_header_size = 4;
constexpr std::size_t acl_entry_size = 8;

unsigned acl_field16(const unsigned char *bytes)
{
    return bytes[0] | (static_cast<unsigned>(bytes[1]) << 8U);
}

std::uint32_t acl_field32(const unsigned char *bytes)
{
    return acl_field16(bytes) | (static_cast<std::uint32_t>(acl_field16(bytes + 2)) << 16U);
}

// The access ACL of the directory on fd (an O_PATH descriptor), read
// through /proc or, without /proc, through a descriptor opened for
// reading. False where it cannot be read; an empty `acl` where there is
// none.
bool access_acl(int fd, std::vector<unsigned char> &acl)
{
    acl.assign(4096, 0);
    const std::string through_proc = "/proc/self/fd/" + std::to_string(fd);
    ssize_t got = getxattr(through_proc.c_str(), "system.posix_acl_access", acl.data(), acl.size());
    if (got < 0 && errno == ENOENT) {
        const int readable = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (readable < 0) {
            return false;
        }
        got = fgetxattr(readable, "system.posix_acl_access", acl.data(), acl.size());
        close(readable);
    }
    if (got < 0) {
        acl.clear();
        return errno == ENODATA || errno == ENOTSUP;
    }
    acl.resize(static_cast<std::size_t>(got));
    return true;
}

// Whether the access ACL gives write, through its mask, to a named user
// other than the caller and root, or to a named group other than the
// caller's own.
bool acl_lets_others_write(const std::vector<unsigned char> &acl)
{
    if (acl.size() < acl_header_size) {
        return false;
    }
    unsigned mask = acl_write;
    for (std::size_t at = acl_header_size; at + acl_entry_size <= acl.size(); at += acl_entry_size) {
        if (acl_field16(acl.data() + at) == acl_mask) {
            mask = acl_field16(acl.data() + at + 2);
        }
    }
    for (std::size_t at = acl_header_size; at + acl_entry_size <= acl.size(); at += acl_entry_size) {
        const unsigned tag = acl_field16(acl.data() + at);
        const unsigned permissions = acl_field16(acl.data() + at + 2) & mask;
        const std::uint32_t id = acl_field32(acl.data() + at + 4);
        if ((permissions & acl_write) == 0) {
            continue;
        }
        if ((tag == acl_named_user && id != geteuid() && id != 0) || (tag == acl_named_group && id != getegid())) {
            return true;
        }
    }
    return false;
}

// Whether a user other than the directory's owner may add, remove or rename
// names in it (the directory on fd, with status `directory`): anyone, a
// group other than the caller's own, or a user or group its access ACL
// names. A sticky world-writable directory counts, since its other users
// place links there. An ACL that cannot be read counts as one that lets
// others write; where the group class has no write, the mask gives none to
// any named entry either.
bool written_by_others(int fd, const struct stat &directory)
{
    if ((directory.st_mode & S_IWOTH) != 0 || ((directory.st_mode & S_IWGRP) != 0 && directory.st_gid != getegid())) {
        return true;
    }
    if ((directory.st_mode & S_IWGRP) == 0) {
        return false;
    }
    std::vector<unsigned char> acl;
    return !access_acl(fd, acl) || acl_lets_others_write(acl);
}

// Why the directory on fd may not be trusted to hold only what the caller
// or root put there, or empty: it is another user's, or others may write it.
std::string untrusted_directory(int fd, const struct stat &directory)
{
    if (!trusted_owner(directory.st_uid)) {
        return "a directory owned by " + owner_name(directory.st_uid);
    }
    if (written_by_others(fd, directory)) {
        return "a directory that other users may write";
    }
    return {};
}

// Why the link `name` (status `link`) in the directory on directory_fd may
// not be followed, or empty: it must have one name and belong to the caller
// or root, in a directory of the caller's or root's that no one else may
// write, or another user could have placed or moved it there.
std::string link_refusal(const struct stat &link, int directory_fd, const std::string &directory,
                         const std::string &name)
{
    const std::string what = shown(joined(directory, name)) + " is a symbolic link owned by " + owner_name(link.st_uid);
    const std::string advice = "; name its target instead";
    if (!trusted_owner(link.st_uid)) {
        return what + ", another user" + advice;
    }
    if (link.st_nlink != 1) {
        return what + " with " + std::to_string(link.st_nlink) + " names, one of which another user may have made" +
               advice;
    }
    struct stat holder {};
    if (fstat(directory_fd, &holder) != 0) {
        return what + ", in a directory that cannot be examined" + advice;
    }
    const std::string untrusted = untrusted_directory(directory_fd, holder);
    if (!untrusted.empty()) {
        return what + ", in " + untrusted + advice;
    }
    return {};
}

bool on_proc(int fd)
{
    struct statfs file_system {};
    return fstatfs(fd, &file_system) == 0 && file_system.f_type == PROC_SUPER_MAGIC;
}

// Whether a link in /proc, held by the directory on directory_fd, is this
// process's own: one in /proc itself ("self", "thread-self"), or one under
// this process's entry there. Another process's links (its fd/, cwd, root)
// lead to that process's files, shown as the links of whoever it runs as,
// or of root where it may not be traced: they say nothing of who may have
// placed what they lead to.
bool own_proc_link(int directory_fd)
{
    HeldFd here(fcntl(directory_fd, F_DUPFD_CLOEXEC, 0));
    HeldFd entry;  // the entry of /proc on the way up, once one is met
    // /proc's own depth is small: fd/ of a task of a process at most.
    for (int depth = 0; depth < 16 && here.get() >= 0; ++depth) {
        HeldFd parent(openat(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat status {};
        struct stat parent_status {};
        if (parent.get() < 0 || fstat(here.get(), &status) != 0 || fstat(parent.get(), &parent_status) != 0) {
            return false;
        }
        if (!on_proc(parent.get()) || same_inode(status, parent_status)) {
            // `here` is /proc itself.
            if (entry.get() < 0) {
                return true;
            }
            const HeldFd self(openat(here.get(), "self", O_PATH | O_DIRECTORY | O_CLOEXEC));
            struct stat own {};
            struct stat entry_status {};
            return self.get() >= 0 && fstat(self.get(), &own) == 0 && fstat(entry.get(), &entry_status) == 0 &&
                   same_inode(own, entry_status);
        }
        entry = std::move(here);
        here = std::move(parent);
    }
    return false;
}

class Walk {
public:
    Walk(bool may_be_missing, bool keep_last_link, Resolved &found, WalkFailure &failure)
        : may_be_missing_(may_be_missing), keep_last_link_(keep_last_link), found_(found), failure_(failure)
    {
    }

    bool run(const std::string &path);

private:
    bool step(const std::string &component, bool last);
    bool step_up(bool last);
    void step_down(HeldFd next, const std::string &component);
    bool follow(HeldFd link, const struct stat &status, const std::string &component, bool last);
    bool follow_in_kernel(const std::string &component, bool last);
    bool arrive(HeldFd parent, const std::string &name, HeldFd file, const struct stat &status);
    bool missing(const std::string &component, bool last);

    bool fail(int error, bool on_the_way)
    {
        failure_.error = error;
        failure_.on_the_way = on_the_way;
        return false;
    }

    bool refuse(const std::string &refusal, bool on_the_way)
    {
        failure_.refusal = refusal;
        failure_.on_the_way = on_the_way;
        return false;
    }

    bool may_be_missing_;
    bool keep_last_link_;
    Resolved &found_;
    WalkFailure &failure_;
    HeldFd current_;         // O_PATH: the directory the next component is in
    std::string directory_;  // current_ as walked, for messages
    // O_PATH: the directories the walk came down through to current_, since
    // it started or a link took it elsewhere; ".." goes back to the last.
    std::vector<HeldFd> trail_;
    std::deque<std::string> pending_;
    bool must_be_directory_ = false;
    bool arrived_ = false;
    int links_ = 0;
    // The first link met as the last component of a new file's path: the
    // name taken where its target does not exist.
    Resolved dangling_;
};

bool Walk::run(const std::string &path)
{
    if (path.empty()) {
        return fail(ENOENT, false);
    }
    const bool absolute = path[0] == '/';
    current_.reset(open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (current_.get() < 0) {
        return fail(errno, true);
    }
    directory_ = absolute ? "/" : working_directory();
    pending_ = components_of(path);
    must_be_directory_ = path.back() == '/';
    while (!pending_.empty() && !arrived_) {
        const std::string component = pending_.front();
        pending_.pop_front();
        if (!step(component, pending_.empty())) {
            return false;
        }
    }
    if (!arrived_) {
        // The path ends in a directory ("/", "." or ".."): the file is it.
        struct stat status {};
        if (fstat(current_.get(), &status) != 0) {
            return fail(errno, false);
        }
        found_.directory = directory_;
        found_.name = ".";
        found_.file = std::move(current_);
        found_.status = status;
        return true;
    }
    if (must_be_directory_ && found_.file.get() >= 0 && !S_ISDIR(found_.status.st_mode)) {
        return fail(ENOTDIR, false);
    }
    return true;
}

bool Walk::step(const std::string &component, bool last)
{
    if (component == ".") {
        return true;
    }
    if (component == "..") {
        return step_up(last);
    }
    HeldFd next(openat(current_.get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
        return errno == ENOENT ? missing(component, last) : fail(errno, !last);
    }
    struct stat status {};
    if (fstat(next.get(), &status) != 0) {
        return fail(errno, !last);
    }
    if (S_ISLNK(status.st_mode) && last && keep_last_link_ && !must_be_directory_ && !on_proc(next.get())) {
        return arrive(std::move(current_), component, std::move(next), status);
    }
    if (S_ISLNK(status.st_mode)) {
        return follow(std::move(next), status, component, last);
    }
    if (last) {
        return arrive(std::move(current_), component, std::move(next), status);
    }
    if (!S_ISDIR(status.st_mode)) {
        return fail(ENOTDIR, true);
    }
    step_down(std::move(next), component);
    return true;
}

void Walk::step_down(HeldFd next, const std::string &component)
{
    trail_.push_back(std::move(current_));
    current_ = std::move(next);
    directory_ = joined(directory_, component);
}

// "..": back to the directory the walk came down through, where it is still
// the real parent (or else the directory was moved meanwhile). Above where
// the walk came down (the working directory's parent, a link target's),
// the real parent, where no other user can have placed what is below it.
bool Walk::step_up(bool last)
{
    HeldFd up(openat(current_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat real {};
    struct stat here {};
    if (up.get() < 0 || fstat(up.get(), &real) != 0 || fstat(current_.get(), &here) != 0) {
        return fail(errno, !last);
    }
    const std::string parent = parent_of(directory_);
    if (!trail_.empty()) {
        struct stat came_through {};
        if (fstat(trail_.back().get(), &came_through) != 0) {
            return fail(errno, !last);
        }
        if (!same_inode(real, came_through)) {
            return refuse(shown(directory_) + " was moved while its path was walked: its .. is no longer " +
                              shown(parent),
                          !last);
        }
        current_ = std::move(trail_.back());
        trail_.pop_back();
    } else if (!same_inode(real, here)) {
        const std::string untrusted = untrusted_directory(up.get(), real);
        if (!untrusted.empty()) {
            return refuse(shown(directory_) + "/.. is " + untrusted + ", above where the path came down; name it " +
                              "without ..",
                          !last);
        }
        current_ = std::move(up);
    }
    directory_ = parent;
    return true;
}

bool Walk::missing(const std::string &component, bool last)
{
    if (dangling_.file.get() >= 0) {
        // The new file's own link points at nothing: it is the name taken.
        found_ = std::move(dangling_);
        arrived_ = true;
        return true;
    }
    if (!last || !may_be_missing_) {
        return fail(ENOENT, !last);
    }
    if (must_be_directory_) {
        return fail(EISDIR, false);
    }
    return arrive(std::move(current_), component, HeldFd(), {});
}

bool Walk::arrive(HeldFd parent, const std::string &name, HeldFd file, const struct stat &status)
{
    found_.parent = std::move(parent);
    found_.directory = directory_;
    found_.name = name;
    found_.file = std::move(file);
    found_.status = status;
    arrived_ = true;
    return true;
}

bool Walk::follow(HeldFd link, const struct stat &status, const std::string &component, bool last)
{
    if (++links_ > most_links_followed) {
        return fail(ELOOP, !last);
    }
    failure_.refusal = link_refusal(status, current_.get(), directory_, component);
    if (!failure_.refusal.empty()) {
        failure_.on_the_way = !last;
        return false;
    }
    if (on_proc(link.get())) {
        if (!own_proc_link(current_.get())) {
            return refuse(shown(joined(directory_, component)) +
                              " is a link of another process's entry in /proc; name the file itself",
                          !last);
        }
        return follow_in_kernel(component, last);
    }
    // The target of the link that was examined, read through its own
    // descriptor: not a second lookup of its name.
    char target[PATH_MAX];
    const ssize_t length = readlinkat(link.get(), "", target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
        return fail(length < 0 ? errno : length == 0 ? ENOENT : ENAMETOOLONG, !last);
    }
    const std::string pointed(target, static_cast<std::size_t>(length));
    if (last && may_be_missing_ && dangling_.file.get() < 0) {
        dangling_.parent.reset(fcntl(current_.get(), F_DUPFD_CLOEXEC, 0));
        dangling_.directory = directory_;
        dangling_.name = component;
        dangling_.file = std::move(link);
        dangling_.status = status;
    }
    if (last && pointed.back() == '/') {
        must_be_directory_ = true;
    }
    const std::deque<std::string> parts = components_of(pointed);
    pending_.insert(pending_.begin(), parts.begin(), parts.end());
    if (pointed[0] == '/') {
        current_.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        trail_.clear();
        directory_ = "/";
        if (current_.get() < 0) {
            return fail(errno, !last);
        }
    }
    return true;
}

// A link in /proc, such as /proc/self/fd/N, names an open file that may
// have no name left (or a name that another file has taken since): the
// kernel follows it to that file itself, which is what it means.
bool Walk::follow_in_kernel(const std::string &component, bool last)
{
    HeldFd next(openat(current_.get(), component.c_str(), O_PATH | O_CLOEXEC));
    struct stat status {};
    if (next.get() < 0 || fstat(next.get(), &status) != 0) {
        return fail(errno, !last);
    }
    if (!last) {
        if (!S_ISDIR(status.st_mode)) {
            return fail(ENOTDIR, true);
        }
        // Reached by descriptor, not by coming down: its .. is its real
        // parent.
        trail_.clear();
        current_ = std::move(next);
        directory_ = joined(directory_, component);
        return true;
    }
    arrive(HeldFd(), component, std::move(next), status);
    return true;
}

}  // namespace

bool resolve_path(const std::string &path, bool may_be_missing, Resolved &found, WalkFailure &failure)
{
    Walk walk(may_be_missing, false, found, failure);
    return walk.run(path);
}

bool resolve_path_to_link(const std::string &path, Resolved &found, WalkFailure &failure)
{
    Walk walk(false, true, found, failure);
    return walk.run(path);
}
