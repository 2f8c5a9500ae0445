#include "paths/protections.h"

#include "base/shown_name.h"
#include "base/system_calls.h"

#include <algorithm>
#include <cerrno>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

// The names of fd's extended attributes; false with errno set. None where
// the file system has none.
bool attribute_names(int fd, std::vector<std::string> &names)
{
    names.clear();
    std::vector<char> list;
    for (;;) {
        const ssize_t size = flistxattr(fd, nullptr, 0);
        if (size < 0) {
            return errno == ENOTSUP;
        }
        list.resize(static_cast<std::size_t>(size) + 1);
        const ssize_t got = flistxattr(fd, list.data(), list.size());
        if (got >= 0) {
            list.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) {
            return false;
        }
    }
    for (std::size_t at = 0; at < list.size();) {
        const std::string name(list.data() + at);
        at += name.size() + 1;
        if (!name.empty()) {
            names.push_back(name);
        }
    }
    return true;
}

bool attribute_value(int fd, const std::string &name, std::vector<char> &value)
{
    for (;;) {
        const ssize_t size = fgetxattr(fd, name.c_str(), nullptr, 0);
        if (size < 0) {
            return false;
        }
        value.resize(static_cast<std::size_t>(size) + 1);
        const ssize_t got = fgetxattr(fd, name.c_str(), value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) {
            return false;
        }
    }
}

std::string cannot_keep(const std::string &name, int error)
{
    return system_failure(("cannot keep its extended attribute " + shown(name)).c_str(), error);
}

// Every attribute of from on to, and none that from lacks (such as an ACL
// inherited from the directory's default).
std::string copy_attributes(int from, int to)
{
    std::vector<std::string> wanted;
    std::vector<std::string> present;
    if (!attribute_names(from, wanted)) {
        return system_failure("cannot read its extended attributes", errno);
    }
    if (!attribute_names(to, present)) {
        return system_failure("cannot read the new file's extended attributes", errno);
    }
    for (const std::string &name : present) {
        if (std::find(wanted.begin(), wanted.end(), name) == wanted.end() && fremovexattr(to, name.c_str()) != 0) {
            return cannot_keep(name, errno);
        }
    }
    std::vector<char> value;
    for (const std::string &name : wanted) {
        if (!attribute_value(from, name, value)) {
            return cannot_keep(name, errno);
        }
        if (fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) {
            return cannot_keep(name, errno);
        }
    }
    return {};
}

}  // namespace

std::string keep_protections(int from, int to, const struct stat &read)
{
    mode_t mode = read.st_mode & 07777U;
    // Ownership first: chown clears the set-user-ID and set-group-ID bits
    // and the file capabilities, which come after.
    if (fchown(to, read.st_uid, read.st_gid) != 0) {
        // Not privileged: keep at least the group, where the process is in
        // it; a file that is not the original's owner's must not run as
        // that owner or group.
        if (fchown(to, static_cast<uid_t>(-1), read.st_gid) != 0) {
            errno = 0;
        }
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    }
    std::string reason = copy_attributes(from, to);
    if (reason.empty() && fchmod(to, mode) != 0) {
        reason = system_failure("cannot set the permissions", errno);
    }
    return reason;
}

std::string give_permissions(int to, mode_t mode)
{
    if (fchmod(to, mode & 0777U) != 0) {
        return system_failure("cannot set the permissions", errno);
    }
    return {};
}

mode_t current_umask()
{
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}
