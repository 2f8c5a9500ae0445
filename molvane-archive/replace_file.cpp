#include "replace_file.h"

#include "system_calls.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int cleanup_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};

// The one temporary file that a signal handler may have to remove: a fixed
// buffer, since the handler may only call async-signal-safe functions.
char pending_path[PATH_MAX];
volatile sig_atomic_t pending = 0;

extern "C" void remove_pending_and_die(int signal_number)
{
    if (pending != 0) {
        unlink(pending_path);
    }
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Blocks the cleanup signals while the pending path changes meaning.
class SignalsBlocked {
public:
    SignalsBlocked()
    {
        sigset_t set;
        sigemptyset(&set);
        for (const int signal_number : cleanup_signals) {
            sigaddset(&set, signal_number);
        }
        sigprocmask(SIG_BLOCK, &set, &saved_);
    }
    ~SignalsBlocked() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    SignalsBlocked(const SignalsBlocked &) = delete;
    SignalsBlocked &operator=(const SignalsBlocked &) = delete;

private:
    sigset_t saved_{};
};

std::string directory_of(const std::string &path)
{
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string &path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string fsync_directory(const std::string &directory)
{
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return system_failure("replaced, but cannot open its directory to make that durable", errno);
    }
    const int status = fsync(fd);
    const int error = errno;
    close(fd);
    return status == 0 ? std::string() : system_failure("replaced, but cannot make that durable", error);
}

}  // namespace

void install_cleanup_handlers()
{
    std::signal(SIGXFSZ, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = remove_pending_and_die;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : cleanup_signals) {
        sigaddset(&action.sa_mask, signal_number);
    }
    for (const int signal_number : cleanup_signals) {
        sigaction(signal_number, &action, nullptr);
    }
}

TemporaryFile::~TemporaryFile()
{
    remove();
}

void TemporaryFile::remove()
{
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    if (!path_.empty()) {
        const SignalsBlocked blocked;
        unlink(path_.c_str());
        pending = 0;
        path_.clear();
    }
}

std::string TemporaryFile::create_beside(const std::string &target)
{
    directory_ = directory_of(target);
    std::string name = directory_ + "/." + name_of(target) + ".molvane-archive-unfinished.XXXXXX";
    if (name.size() >= sizeof pending_path) {
        return system_failure("cannot create a temporary file", ENAMETOOLONG);
    }
    const SignalsBlocked blocked;
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
        return system_failure(("cannot create a temporary file in " + directory_).c_str(), errno);
    }
    path_ = name;
    std::memcpy(pending_path, name.c_str(), name.size() + 1);
    pending = 1;
    return {};
}

std::string TemporaryFile::set_attributes(mode_t mode, const struct stat *owner) const
{
    // Ownership first: chown clears the set-user-ID and set-group-ID bits.
    if (owner != nullptr && fchown(fd_, owner->st_uid, owner->st_gid) != 0) {
        // Not privileged: keep at least the group, where the process is in it.
        if (fchown(fd_, static_cast<uid_t>(-1), owner->st_gid) != 0) {
            errno = 0;
        }
    }
    if (fchmod(fd_, mode & 07777U) != 0) {
        return system_failure("cannot set the permissions", errno);
    }
    return {};
}

std::string TemporaryFile::commit_over(const std::string &target)
{
    if (fsync(fd_) != 0) {
        return system_failure("cannot write the marked archive to disk", errno);
    }
    if (close(fd_) != 0) {
        fd_ = -1;
        return system_failure("cannot write the marked archive to disk", errno);
    }
    fd_ = -1;
    {
        const SignalsBlocked blocked;
        if (rename(path_.c_str(), target.c_str()) != 0) {
            return system_failure("cannot replace it", errno);
        }
        pending = 0;
        path_.clear();
    }
    return fsync_directory(directory_);
}

std::string replacement_target(const std::string &path)
{
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) {
        return resolved;
    }
    return path;
}
