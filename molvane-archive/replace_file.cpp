#include "replace_file.h"

#include "system_calls.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

constexpr int cleanup_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};
constexpr char temporary_suffix[] = ".molvane-archive-unfinished.";
// A temporary name must stay within NAME_MAX however long the target's is.
constexpr std::size_t kept_name_length = 200;

// The one named temporary file that a signal handler may have to remove:
// fixed storage, since the handler may only call async-signal-safe functions.
char pending_name[NAME_MAX + 1];
volatile sig_atomic_t pending_directory = -1;

extern "C" void remove_pending_and_die(int signal_number)
{
    if (pending_directory >= 0) {
        unlinkat(pending_directory, pending_name, 0);
    }
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Blocks the cleanup signals while the pending name changes meaning.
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

void set_pending(int directory_fd, const std::string &name)
{
    std::memcpy(pending_name, name.c_str(), name.size() + 1);
    pending_directory = directory_fd;
}

// Splits a resolved path into its directory and its last name ("." for
// the root itself).
void split_path(const std::string &path, std::string &directory, std::string &name)
{
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        directory = ".";
        name = path;
    } else {
        directory = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
    if (name.empty()) {
        name = ".";
    }
}

std::string resolved(const std::string &path, int &error)
{
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer) == nullptr) {
        error = errno;
        return {};
    }
    error = 0;
    return buffer;
}

// ".NAME.molvane-archive-unfinished.XXXXXX", with six random characters.
std::string temporary_name_for(const std::string &name)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[6] = {};
    if (getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        static unsigned counter = 0;
        const unsigned seed = static_cast<unsigned>(getpid()) * 2654435761U + ++counter;
        for (std::size_t at = 0; at < sizeof random; ++at) {
            random[at] = static_cast<unsigned char>(seed >> (at * 5));
        }
    }
    std::string result = "." + name.substr(0, kept_name_length) + temporary_suffix;
    for (const unsigned char byte : random) {
        result += alphabet[byte % (sizeof alphabet - 1)];
    }
    return result;
}

std::string proc_path_of(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// Whether the unnamed file on fd can be given a name through /proc.
bool linkable_through_proc(int fd)
{
    struct stat by_fd {};
    struct stat by_proc {};
    return fstat(fd, &by_fd) == 0 && stat(proc_path_of(fd).c_str(), &by_proc) == 0 && by_fd.st_ino == by_proc.st_ino &&
           by_fd.st_dev == by_proc.st_dev;
}

// shown_as: the name as the user gave it, or empty for the file to mark.
std::string changed_meanwhile(const std::string &shown_as)
{
    return (shown_as.empty() ? "" : shown_as + " ") + "changed while it was being marked";
}

// fstats fd, a file opened with O_NONBLOCK, and clears that flag again for a
// regular file. Returns fd, or -1 (fd closed, errno kept) on any failure.
int status_of_opened(int fd, struct stat &status)
{
    if (fd < 0) {
        return -1;
    }
    if (fstat(fd, &status) != 0 ||
        (S_ISREG(status.st_mode) && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool no_tmpfile_here(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT;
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

int open_without_blocking(const char *path, struct stat &status)
{
    return status_of_opened(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC), status);
}

Place::~Place()
{
    if (directory_fd_ >= 0) {
        close(directory_fd_);
    }
}

std::string Place::find(const std::string &path, bool must_exist)
{
    int error = 0;
    if (must_exist) {
        // The file to mark: read before anything is written, and replaced
        // only by the inode that was read, with its owner.
        const std::string full = resolved(path, error);
        if (full.empty()) {
            return system_failure("cannot open", error);
        }
        split_path(full, directory_, name_);
        return hold(path, true);
    }
    // A new file: its directory first, then its own name there, once.
    std::string parent;
    split_path(path, parent, name_);
    directory_ = resolved(parent, error);
    if (directory_.empty()) {
        return error == ENOENT || error == ENOTDIR
                   ? "cannot write " + path + ": the directory " + parent + " does not exist"
                   : system_failure(("cannot write " + path + ": cannot reach " + parent).c_str(), error);
    }
    struct stat link {};
    std::string reason = hold(path, false, &link);
    if (!reason.empty() || !S_ISLNK(link.st_mode)) {
        return reason;
    }
    // A symbolic link: its target is replaced, but only where the caller or
    // root made the link, which another user's could point anywhere the
    // caller may write.
    if (link.st_uid != geteuid() && link.st_uid != 0) {
        return "cannot write " + path + ": it is another user's symbolic link; name its target instead";
    }
    char target[PATH_MAX];
    const ssize_t length = readlinkat(directory_fd_, name_.c_str(), target, sizeof target);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof target) {
        return system_failure(("cannot write " + path).c_str(), length < 0 ? errno : ENAMETOOLONG);
    }
    const std::string pointed(target, static_cast<std::size_t>(length));
    const std::string full = resolved(pointed[0] == '/' ? pointed : directory_ + "/" + pointed, error);
    if (full.empty()) {
        // A dangling link is replaced itself.
        return error == ENOENT ? std::string() : system_failure(("cannot write " + path).c_str(), error);
    }
    close(directory_fd_);
    directory_fd_ = -1;
    split_path(full, directory_, name_);
    return hold(path, false);
}

std::string Place::hold(const std::string &path, bool must_exist, struct stat *found)
{
    directory_fd_ = open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory_fd_ < 0) {
        return system_failure(("cannot open the directory " + directory_).c_str(), errno);
    }
    struct stat status {};
    exists_ = false;
    if (fstatat(directory_fd_, name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        exists_ = true;
        device_ = status.st_dev;
        inode_ = status.st_ino;
        if (found != nullptr) {
            *found = status;
        }
        if (!must_exist && S_ISDIR(status.st_mode)) {
            return "cannot write " + path + ": it is a directory";
        }
    } else if (errno != ENOENT || must_exist) {
        return system_failure(must_exist ? "cannot open" : ("cannot write " + path).c_str(), errno);
    }
    return {};
}

int Place::open_for_reading(struct stat &status, std::string &reason) const
{
    const int fd = status_of_opened(
        openat(directory_fd_, name_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC), status);
    if (fd < 0) {
        reason = errno == ELOOP ? changed_meanwhile("") : system_failure("cannot open", errno);
        return -1;
    }
    if (!same_inode(status)) {
        reason = changed_meanwhile("");
        close(fd);
        return -1;
    }
    return fd;
}

std::string Place::unchanged(const std::string &shown_as) const
{
    struct stat status {};
    const bool there = fstatat(directory_fd_, name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (there ? same_inode(status) : (errno == ENOENT && !exists_)) {
        return {};
    }
    return changed_meanwhile(shown_as);
}

NewFile::~NewFile()
{
    remove();
}

void NewFile::remove()
{
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    if (!temporary_name_.empty()) {
        const SignalsBlocked blocked;
        unlinkat(directory_fd_, temporary_name_.c_str(), 0);
        pending_directory = -1;
        temporary_name_.clear();
    }
}

std::string NewFile::create_in(const Place &place)
{
    directory_fd_ = place.directory_fd();
    fd_ = openat(directory_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0 && linkable_through_proc(fd_)) {
        unnamed_ = true;
        return {};
    }
    if (fd_ < 0 && !no_tmpfile_here(errno)) {
        return system_failure(("cannot create a file in " + place.directory()).c_str(), errno);
    }
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    return create_named(place);
}

template <typename Make> bool NewFile::take_temporary_name(const Place &place, Make make)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temporary_name_for(place.name());
        const SignalsBlocked blocked;
        if (make(name.c_str())) {
            temporary_name_ = name;
            set_pending(directory_fd_, name);
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    return false;
}

std::string NewFile::create_named(const Place &place)
{
    const bool made = take_temporary_name(place, [this](const char *name) {
        fd_ = openat(directory_fd_, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        return fd_ >= 0;
    });
    return made ? std::string() : system_failure(("cannot create a file in " + place.directory()).c_str(), errno);
}

// Gives the unnamed file a temporary name beside its target.
std::string NewFile::name_temporary(const Place &place)
{
    const std::string source = proc_path_of(fd_);
    const bool named = take_temporary_name(place, [this, &source](const char *name) {
        return linkat(AT_FDCWD, source.c_str(), directory_fd_, name, AT_SYMLINK_FOLLOW) == 0;
    });
    return named ? std::string() : system_failure("cannot replace it", errno);
}

std::string NewFile::set_attributes(mode_t mode, const struct stat *owner) const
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

std::string NewFile::commit(const Place &place, const std::string &shown_as)
{
    if (fsync(fd_) != 0) {
        return system_failure("cannot write the marked archive to disk", errno);
    }
    std::string reason = place.unchanged(shown_as);
    if (!reason.empty()) {
        return reason;
    }
    const char *final_name = place.name().c_str();
    if (unnamed_ && !place.exists()) {
        // A link never replaces: a name taken meanwhile is refused.
        if (linkat(AT_FDCWD, proc_path_of(fd_).c_str(), directory_fd_, final_name, AT_SYMLINK_FOLLOW) != 0) {
            return errno == EEXIST ? changed_meanwhile(shown_as) : system_failure("cannot put it in place", errno);
        }
    } else {
        if (unnamed_ && !(reason = name_temporary(place)).empty()) {
            return reason;
        }
        const SignalsBlocked blocked;
        const int flags = place.exists() ? 0 : RENAME_NOREPLACE;
        int status =
            renameat2(directory_fd_, temporary_name_.c_str(), directory_fd_, final_name, static_cast<unsigned>(flags));
        if (status != 0 && errno == EINVAL && flags != 0) {
            status = renameat(directory_fd_, temporary_name_.c_str(), directory_fd_, final_name);
        }
        if (status != 0) {
            return errno == EEXIST ? changed_meanwhile(shown_as) : system_failure("cannot replace it", errno);
        }
        pending_directory = -1;
        temporary_name_.clear();
    }
    const int closed = close(fd_);
    fd_ = -1;
    if (closed != 0) {
        return system_failure("cannot write the marked archive to disk", errno);
    }
    if (fsync(directory_fd_) != 0) {
        return system_failure("replaced, but cannot make that durable", errno);
    }
    return {};
}
