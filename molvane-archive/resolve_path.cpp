#include "resolve_path.h"

#include "shown_name.h"

#include <cerrno>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

void HeldFd::reset(int fd)
{
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = fd;
}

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

// Whether a user other than the directory's owner may add, remove or rename
// names in it: anyone, or a group other than the caller's own. A sticky
// world-writable directory counts, since its other users place links there.
bool written_by_others(const struct stat &directory)
{
    return (directory.st_mode & S_IWOTH) != 0 || ((directory.st_mode & S_IWGRP) != 0 && directory.st_gid != getegid());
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
    if (!trusted_owner(holder.st_uid)) {
        return what + ", in a directory owned by " + owner_name(holder.st_uid) + advice;
    }
    if (written_by_others(holder)) {
        return what + ", in a directory that other users may write" + advice;
    }
    return {};
}

bool on_proc(int fd)
{
    struct statfs file_system {};
    return fstatfs(fd, &file_system) == 0 && file_system.f_type == PROC_SUPER_MAGIC;
}

class Walk {
public:
    Walk(bool may_be_missing, Resolved &found, WalkFailure &failure)
        : may_be_missing_(may_be_missing), found_(found), failure_(failure)
    {
    }

    bool run(const std::string &path);

private:
    bool step(const std::string &component, bool last);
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

    bool may_be_missing_;
    Resolved &found_;
    WalkFailure &failure_;
    HeldFd current_;         // O_PATH: the directory the next component is in
    std::string directory_;  // current_ as walked, for messages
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
        HeldFd up(openat(current_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (up.get() < 0) {
            return fail(errno, !last);
        }
        current_ = std::move(up);
        directory_ = parent_of(directory_);
        return true;
    }
    HeldFd next(openat(current_.get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
        return errno == ENOENT ? missing(component, last) : fail(errno, !last);
    }
    struct stat status {};
    if (fstat(next.get(), &status) != 0) {
        return fail(errno, !last);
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
    current_ = std::move(next);
    directory_ = joined(directory_, component);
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
        current_ = std::move(next);
        directory_ = joined(directory_, component);
        return true;
    }
    arrive(HeldFd(), component, std::move(next), status);
    found_.through_proc = true;
    return true;
}

}  // namespace

bool resolve_path(const std::string &path, bool may_be_missing, Resolved &found, WalkFailure &failure)
{
    Walk walk(may_be_missing, found, failure);
    return walk.run(path);
}
