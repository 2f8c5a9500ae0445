#include "paths/replace_file.h"

#include "base/file_kind.h"
#include "base/shown_name.h"
#include "base/system_calls.h"
#include "paths/cleanup_signals.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr char temporary_suffix[] = ".molvane-archive-unfinished.";
// A temporary name must stay within NAME_MAX however long the target's is.
constexpr std::size_t kept_name_length = 200;

// The directory part of a path as the user gave it ("." for a bare name).
std::string directory_as_given(const std::string &path)
{
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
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
    return fstat(fd, &by_fd) == 0 && stat(proc_path_of(fd).c_str(), &by_proc) == 0 && same_inode(by_fd, by_proc);
}

bool no_tmpfile_here(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT;
}

}  // namespace

std::string changed_meanwhile(const std::string &shown_as, const char *doing)
{
    return (shown_as.empty() ? "" : shown_as + " ") + "changed while it was being " + doing;
}

std::string Place::find(const std::string &path, bool must_exist)
{
    WalkFailure failure;
    if (must_exist) {
        if (!resolve_path(path, false, found_, failure)) {
            return failure.refusal.empty() ? system_failure("cannot open", failure.error) : failure.refusal;
        }
        return {};
    }
    if (!resolve_path(path, true, found_, failure)) {
        return output_failure(path, failure);
    }
    const std::string writing = "cannot write " + shown(path) + ": ";
    if (exists() && S_ISDIR(found_.status.st_mode)) {
        return writing + "it is a directory";
    }
    // Only a regular file, or a link whose target does not exist, is ever
    // replaced: a device, FIFO or socket stays what it is.
    if (exists() && !S_ISREG(found_.status.st_mode) && !S_ISLNK(found_.status.st_mode)) {
        return writing + "it is " + special_kind(found_.status.st_mode) + ", not a regular file";
    }
    if (!has_directory()) {
        return writing + "it is a link in /proc, which names no file in a directory; name the file itself";
    }
    return {};
}

bool Place::same_name(const Place &other) const
{
    struct stat mine {};
    struct stat theirs {};
    return has_directory() && other.has_directory() && name() == other.name() && other.exists() &&
           same_inode(other.status()) && fstat(found_.parent.get(), &mine) == 0 &&
           fstat(other.found_.parent.get(), &theirs) == 0 && ::same_inode(mine, theirs);
}

std::string Place::output_failure(const std::string &path, const WalkFailure &failure) const
{
    const std::string writing = "cannot write " + shown(path);
    if (!failure.refusal.empty()) {
        return writing + ": " + failure.refusal;
    }
    if (!failure.on_the_way) {
        return system_failure(writing.c_str(), failure.error);
    }
    const std::string parent = shown(directory_as_given(path));
    if (failure.error == ENOENT || failure.error == ENOTDIR) {
        return writing + ": the directory " + parent + " does not exist";
    }
    return system_failure((writing + ": cannot reach " + parent).c_str(), failure.error);
}

int Place::open_for_reading(std::string &reason) const
{
    // The file the walk found, opened through its own descriptor: it is
    // never looked up by name again, and never opened unless it is a
    // regular file.
    int fd = open(proc_path_of(found_.file.get()).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && has_directory()) {
        // No /proc (a bare root): the name in the directory held, without
        // following a link or waiting on a FIFO, and only as the same inode.
        fd =
            openat(found_.parent.get(), found_.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    if (fd < 0) {
        reason = errno == ELOOP ? changed_meanwhile("") : system_failure("cannot open", errno);
        return -1;
    }
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || !same_inode(opened) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        reason = changed_meanwhile("");
        close(fd);
        return -1;
    }
    return fd;
}

std::string Place::open_directory()
{
    if (directory_.get() >= 0) {
        return {};
    }
    directory_.reset(openat(found_.parent.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory_.get() < 0) {
        return system_failure(("cannot open the directory " + shown(directory())).c_str(), errno);
    }
    // A temporary file made where it cannot be removed again would be left.
    int attributes = 0;
    if (ioctl(directory_.get(), FS_IOC_GETFLAGS, &attributes) == 0 &&
        (attributes & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0) {
        return "cannot write in " + shown(directory()) + ": the directory is " +
               ((attributes & FS_IMMUTABLE_FL) != 0 ? "immutable" : "append-only") +
               ", so a file made there could not be removed again";
    }
    return {};
}

std::string Place::unchanged(const std::string &shown_as, const char *doing) const
{
    struct stat now {};
    const bool there = fstatat(found_.parent.get(), name().c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    if (there ? same_inode(now) : (errno == ENOENT && !exists())) {
        return {};
    }
    return changed_meanwhile(shown_as, doing);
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
        clear_pending_removal();
        temporary_name_.clear();
    }
}

std::string NewFile::create_in(Place &place)
{
    std::string reason = place.open_directory();
    if (!reason.empty()) {
        return reason;
    }
    directory_fd_ = place.directory_fd();
    fd_ = openat(directory_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0 && linkable_through_proc(fd_)) {
        unnamed_ = true;
        return {};
    }
    if (fd_ < 0 && !no_tmpfile_here(errno)) {
        return system_failure(("cannot create a file in " + shown(place.directory())).c_str(), errno);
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
            set_pending_removal(directory_fd_, name);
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
    return made ? std::string()
                : system_failure(("cannot create a file in " + shown(place.directory())).c_str(), errno);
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

void NewFile::forget_temporary_name()
{
    clear_pending_removal();
    temporary_name_.clear();
}

// A name that was free when it was looked up: taken without replacing
// whatever may have appeared there since.
std::string NewFile::put_at_free_name(const Place &place, const std::string &shown_as)
{
    const char *final_name = place.name().c_str();
    if (unnamed_) {
        if (linkat(AT_FDCWD, proc_path_of(fd_).c_str(), directory_fd_, final_name, AT_SYMLINK_FOLLOW) != 0) {
            return errno == EEXIST ? changed_meanwhile(shown_as, doing_)
                                   : system_failure("cannot put it in place", errno);
        }
        return {};
    }
    const SignalsBlocked blocked;
    int status = renameat2(directory_fd_, temporary_name_.c_str(), directory_fd_, final_name, RENAME_NOREPLACE);
    if (status != 0 && errno == EINVAL) {
        // No RENAME_NOREPLACE on this file system: a link never replaces
        // either.
        status = linkat(directory_fd_, temporary_name_.c_str(), directory_fd_, final_name, 0);
        if (status == 0) {
            unlinkat(directory_fd_, temporary_name_.c_str(), 0);
        }
    }
    if (status != 0) {
        return errno == EEXIST ? changed_meanwhile(shown_as, doing_) : system_failure("cannot replace it", errno);
    }
    forget_temporary_name();
    return {};
}

// A taken name: the new file and what stands there exchange names, and the
// exchange stands only if what was swapped out is the inode that was found
// (read, for the file being marked). Another file that took the name
// meanwhile gets it back.
std::string NewFile::exchange_with_found(const Place &place, const std::string &shown_as)
{
    // From the naming on: a signal that cannot be caught waits until the
    // names are settled.
    const SignalsBlocked blocked;
    std::string reason = unnamed_ ? name_temporary(place) : std::string();
    if (!reason.empty()) {
        return reason;
    }
    const char *final_name = place.name().c_str();
    const char *temporary = temporary_name_.c_str();
    if (renameat2(directory_fd_, temporary, directory_fd_, final_name, RENAME_EXCHANGE) != 0) {
        if (errno == EINVAL || errno == ENOSYS) {
            // No exchange on this file system: the name was checked just
            // now, and is replaced as it is (the manual page says what
            // that leaves open).
            if (renameat(directory_fd_, temporary, directory_fd_, final_name) != 0) {
                return system_failure("cannot replace it", errno);
            }
            forget_temporary_name();
            return {};
        }
        return errno == ENOENT ? changed_meanwhile(shown_as, doing_) : system_failure("cannot replace it", errno);
    }
    struct stat swapped_out {};
    if (fstatat(directory_fd_, temporary, &swapped_out, AT_SYMLINK_NOFOLLOW) != 0 || !place.same_inode(swapped_out)) {
        return exchange_back(place, shown_as);
    }
    // The original's name in this directory, now beside the marked file.
    if (unlinkat(directory_fd_, temporary, 0) != 0) {
        reason = system_failure(("replaced, but cannot remove the original, left as " + shown(temporary_name_)).c_str(),
                                errno);
    }
    forget_temporary_name();
    return reason;
}

// Whether `status` is the new file's, the one thing here that is ours to
// remove.
bool NewFile::is_new_file(const struct stat &status) const
{
    struct stat held {};
    return fstat(fd_, &held) == 0 && same_inode(status, held);
}

// What the exchange swapped out was not the inode found: it gets its name
// back. If the name changed hands yet again meanwhile (or is gone, so that
// nothing was exchanged), the temporary name now holds what is not ours
// either, the file found perhaps: it is kept there, not removed as if it
// were the new file.
std::string NewFile::exchange_back(const Place &place, const std::string &shown_as)
{
    const char *final_name = place.name().c_str();
    const char *temporary = temporary_name_.c_str();
    const bool exchanged = renameat2(directory_fd_, temporary, directory_fd_, final_name, RENAME_EXCHANGE) == 0;
    struct stat named {};
    const bool something_named = fstatat(directory_fd_, temporary, &named, AT_SYMLINK_NOFOLLOW) == 0;
    if (exchanged && something_named && is_new_file(named)) {
        return changed_meanwhile(shown_as, doing_);
    }
    // Whatever the temporary name holds now is not ours to remove.
    const std::string left_as = temporary_name_;
    forget_temporary_name();
    if (!something_named) {
        return changed_meanwhile(shown_as, doing_);
    }
    const bool original = place.same_inode(named);
    if (original && put_back(left_as.c_str(), final_name)) {
        // The file found came back under the temporary name, and its own
        // name was free again: it has it back.
        return changed_meanwhile(shown_as, doing_);
    }
    left_behind_ = left_as;
    return changed_meanwhile(shown_as, doing_) +
           (original ? "; the original is left as " : "; what then had its name is left as ") + shown(left_as);
}

// Renames `from` to the free name `to`, replacing nothing.
bool NewFile::put_back(const char *from, const char *to) const
{
    if (renameat2(directory_fd_, from, directory_fd_, to, RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL || linkat(directory_fd_, from, directory_fd_, to, 0) != 0) {
        return false;
    }
    unlinkat(directory_fd_, from, 0);
    return true;
}

// Whether the file open on `there` is another regular file with exactly the
// new file's bytes, owner, group and mode, as another mark of the same file
// run at the same time makes it.
bool NewFile::holds_same_result(int there) const
{
    struct stat theirs {};
    struct stat ours {};
    if (there < 0 || fstat(there, &theirs) != 0 || fstat(fd_, &ours) != 0 || !S_ISREG(theirs.st_mode) ||
        ::same_inode(theirs, ours) || theirs.st_size != ours.st_size || theirs.st_uid != ours.st_uid ||
        theirs.st_gid != ours.st_gid || (theirs.st_mode & 07777U) != (ours.st_mode & 07777U)) {
        return false;
    }
    constexpr std::size_t step = 1U << 16U;
    std::vector<unsigned char> mine(step);
    std::vector<unsigned char> other(step);
    const auto size = static_cast<std::uint64_t>(ours.st_size);
    for (std::uint64_t at = 0; at < size; at += step) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(step, size - at));
        if (!read_all_at(fd_, mine.data(), length, at) || !read_all_at(there, other.data(), length, at) ||
            std::memcmp(mine.data(), other.data(), length) != 0) {
            return false;
        }
    }
    return true;
}

HeldFd NewFile::open_in_directory(const std::string &name) const
{
    return HeldFd(openat(directory_fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

bool NewFile::name_holds_same_result(const Place &place) const
{
    const HeldFd there = open_in_directory(place.name());
    struct stat status {};
    return there.get() >= 0 && fstat(there.get(), &status) == 0 &&
           (is_new_file(status) || holds_same_result(there.get()));
}

// Other marks of the same file at the same time pass the name between
// them, each exchanging it with its result and back where it took
// another's: while the name holds the file found, one of them is between
// two exchanges, and is waited for (a while, not forever). Then, where the
// name holds the result, the file found or another copy of the result
// that came to this one's temporary name is removed.
bool NewFile::settle_with_others(const Place &place)
{
    constexpr int waits = 200;
    for (int wait = 0; wait < waits; ++wait) {
        if (name_holds_same_result(place)) {
            return left_behind_.empty() || remove_left_behind(place);
        }
        struct stat now {};
        if (fstatat(directory_fd_, place.name().c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !place.same_inode(now)) {
            return false;
        }
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    return false;
}

// Another mark of the same file that took the name meanwhile left the file
// found, or its own result, under this one's temporary name: where the
// name holds the result, that is one more copy of what was read, or of its
// result, and is removed (but only while the name still holds it).
bool NewFile::remove_left_behind(const Place &place)
{
    const HeldFd left = open_in_directory(left_behind_);
    struct stat status {};
    struct stat now {};
    if (left.get() < 0 || fstat(left.get(), &status) != 0 ||
        !(place.same_inode(status) || holds_same_result(left.get())) ||
        fstatat(directory_fd_, left_behind_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_inode(status, now)) {
        return false;
    }
    const SignalsBlocked blocked;
    return unlinkat(directory_fd_, left_behind_.c_str(), 0) == 0;
}

std::string NewFile::commit(const Place &place, const std::string &shown_as)
{
    if (fsync(fd_) != 0) {
        return system_failure(("cannot write " + std::string(product_) + " to disk").c_str(), errno);
    }
    const bool replacing = place.exists();
    std::string reason = place.unchanged(shown_as, doing_);
    if (reason.empty()) {
        reason = replacing ? exchange_with_found(place, shown_as) : put_at_free_name(place, shown_as);
    }
    if (!reason.empty() && settle_with_others(place)) {
        // Another mark of the same file got there first, with what this one
        // would have written: the name holds the result already.
        return {};
    }
    if (!reason.empty()) {
        return reason;
    }
    const int closed = close(fd_);
    fd_ = -1;
    if (closed != 0) {
        return system_failure(("cannot write " + std::string(product_) + " to disk").c_str(), errno);
    }
    if (fsync(directory_fd_) != 0) {
        return system_failure((std::string(replacing ? "replaced" : doing_) + ", but cannot make that durable").c_str(),
                              errno);
    }
    return {};
}
