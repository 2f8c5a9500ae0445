// LD_PRELOAD shim that makes one call of the runner or the archive tool
// fail, chosen by the environment:
//   FAULT_CALL=malloc   FAULT_SIZE=N   the first malloc of N bytes fails (ENOMEM)
//   FAULT_CALL=read     FAULT_ERRNO=E  the first read fails with E
//   FAULT_CALL=realpath FAULT_NTH=K FAULT_ERRNO=E  the K-th realpath fails with E
//   FAULT_CALL=write|fsync|rename|link|close FAULT_NTH=K FAULT_ERRNO=E  the
//     K-th call fails with E (write: write, pwrite and copy_file_range,
//     counting only writes to descriptors above 2; rename: rename, renameat
//     and renameat2; link: linkat; close: the descriptor is closed all the
//     same, as Linux does)
//   ... FAULT_SIGNAL=S  instead, the K-th call raises signal S, as a kill
//     part-way through would (any signal, those the C library keeps too);
//     where S is ignored, the call then goes on
//   FAULT_CALL=rename FAULT_NTH=K FAULT_SIGNAL_AFTER=S  the K-th call goes
//     on, and then raises signal S
//   ... FAULT_REPLACE=FROM:TO  instead, the K-th call first renames FROM over
//     TO, as another process might meanwhile, and then goes on
//   ... FAULT_EXCHANGE=A:B  instead, the K-th call first exchanges the names
//     A and B (RENAME_EXCHANGE), and then goes on; with
//     FAULT_EXCHANGE_AT_FSYNC=1 the first fsync exchanges them once more
//   ... FAULT_APPEND=FILE:BYTES  instead, the K-th call first appends BYTES
//     to FILE, as another process writing it meanwhile would, and then goes on
//   ... FAULT_PAUSE=MS  instead, the K-th call first waits MS milliseconds,
//     as a slow disk would, and then goes on
//   ... FAULT_TIMES=N  the K-th call and the N-1 calls after it, each
//   ... FAULT_REMOVE_AFTER=NAME  the call after those first removes NAME, as
//     another process might meanwhile
//   FAULT_CALL=openat FAULT_PATH=NAME FAULT_NTH=K ...  as above, counting
//     only the calls of openat whose path is NAME
//   FAULT_CALL=fchown|fsetxattr|readlinkat FAULT_NTH=K FAULT_ERRNO=E  the K-th
//     call fails (or, with FAULT_EXCHANGE, exchanges the names first)
//   FAULT_CALL=write FAULT_NTH=K FAULT_CORRUPT=N  the K-th write or pwrite
//     succeeds, with the byte at offset N of its buffer inverted
//   FAULT_CALL=write|pread FAULT_NTH=K FAULT_SHORT=N  instead, the K-th call
//     and every later one moves at most N bytes (a short write or read)
//   FAULT_CALL=pread FAULT_AT=X FAULT_NTH=K FAULT_ERRNO=E  the K-th pread at
//     offset X fails with E (without FAULT_AT: the K-th pread); with
// Besides, whatever FAULT_CALL is:
//   FAULT_NO_TMPFILE=1  openat with O_TMPFILE fails with EOPNOTSUPP, as on a
//     file system without unnamed files
//   FAULT_COPY_ERRNO=E  every copy_file_range fails with E, as between two
//     file systems that cannot copy in the kernel
//   FAULT_RENAME_FLAGS_EINVAL=1  renameat2 with RENAME_EXCHANGE or
//     RENAME_NOREPLACE fails with EINVAL, as on a file system without them
//   FAULT_NO_SPECIAL_OPEN=1  an open or openat (but with O_PATH) that opens a
//     FIFO, socket or device aborts the process
// The plain entries are defined here, so the fortified wrappers must not be.
#undef _FORTIFY_SOURCE
// Nor the large-file redirections: on 32-bit both names of a call with an
// offset (pwrite and pwrite64, openat and openat64) are defined here, each
// with its own offset type.
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

extern "C" void *__libc_malloc(std::size_t size);

namespace {

bool fault_is(const char *call)
{
    const char *chosen = std::getenv("FAULT_CALL");
    return chosen != nullptr && std::strcmp(chosen, call) == 0;
}

long fault_number(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? std::strtol(value, nullptr, 10) : 0;
}

// True for the call that is to fail (and, with FAULT_TIMES, the ones after it).
bool take_fault(const char *call, long &calls_so_far, long nth)
{
    if (!fault_is(call)) {
        return false;
    }
    const long times = std::max(fault_number("FAULT_TIMES"), 1L);
    ++calls_so_far;
    const char *removed = std::getenv("FAULT_REMOVE_AFTER");
    if (removed != nullptr && calls_so_far == nth + times) {
        unlinkat(AT_FDCWD, removed, 0);
    }
    return calls_so_far >= nth && calls_so_far < nth + times;
}

template <typename Function> Function next(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// A and B of a "A:B" variable; false where it is not set.
bool name_pair(const char *variable, char (&first)[4096], const char *&second)
{
    const char *pair = std::getenv(variable);
    const char *colon = pair != nullptr ? std::strchr(pair, ':') : nullptr;
    if (colon == nullptr || static_cast<std::size_t>(colon - pair) >= sizeof first) {
        return false;
    }
    std::memset(first, 0, sizeof first);
    std::memcpy(first, pair, static_cast<std::size_t>(colon - pair));
    second = colon + 1;
    return true;
}

void exchange_names()
{
    char first[4096];
    const char *second = nullptr;
    if (name_pair("FAULT_EXCHANGE", first, second)) {
        using Renameat2 = int (*)(int, const char *, int, const char *, unsigned);
        next<Renameat2>("renameat2")(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE);
    }
}

// Appends to a file by the system calls themselves, which this shim does
// not count.
void append_bytes()
{
    char file[4096];
    const char *bytes = nullptr;
    if (!name_pair("FAULT_APPEND", file, bytes)) {
        return;
    }
    const long fd = syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
        syscall(SYS_write, fd, bytes, std::strlen(bytes));
        syscall(SYS_close, fd);
    }
}

// Set where the call is to go on and then raise FAULT_SIGNAL_AFTER.
bool signal_after_call = false;

// Sends the signal to this thread by the system call itself: the C
// library's raise refuses the signals it keeps for itself.
void raise_signal(long signal_number)
{
    syscall(SYS_tgkill, static_cast<long>(getpid()), syscall(SYS_gettid), signal_number);
}

// For the call that is to fail: raises the chosen signal, or sets errno.
// Returns false where the call is to go on after all (FAULT_PAUSE,
// FAULT_REPLACE, FAULT_EXCHANGE, FAULT_APPEND).
bool fail_here()
{
    if (const long pause = fault_number("FAULT_PAUSE"); pause > 0) {
        const timespec wait{pause / 1000, (pause % 1000) * 1000000};
        nanosleep(&wait, nullptr);
        return false;
    }
    if (std::getenv("FAULT_EXCHANGE") != nullptr) {
        exchange_names();
        return false;
    }
    if (std::getenv("FAULT_APPEND") != nullptr) {
        append_bytes();
        return false;
    }
    if (const char *replace = std::getenv("FAULT_REPLACE")) {
        const char *colon = std::strchr(replace, ':');
        char from[4096] = {};
        std::memcpy(from, replace, static_cast<std::size_t>(colon - replace));
        using Rename = int (*)(const char *, const char *);
        next<Rename>("rename")(from, colon + 1);
        return false;
    }
    if (fault_number("FAULT_SIGNAL_AFTER") != 0) {
        signal_after_call = true;
        return false;
    }
    if (const auto signal_number = static_cast<int>(fault_number("FAULT_SIGNAL")); signal_number != 0) {
        struct sigaction action {};
        if (sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
            return false;  // the signal would do nothing: the call goes on
        }
        raise_signal(signal_number);
    }
    errno = static_cast<int>(fault_number("FAULT_ERRNO"));
    return true;
}

// True, after fail_here, when this is the call that is to fail.
bool inject(const char *call, long &calls_so_far)
{
    return take_fault(call, calls_so_far, fault_number("FAULT_NTH")) && fail_here();
}

long malloc_faults = 0;
long read_calls = 0;
long realpath_calls = 0;
long write_calls = 0;
long fsync_calls = 0;
long rename_calls = 0;
long link_calls = 0;
long close_calls = 0;
long openat_calls = 0;
long fchown_calls = 0;
long fsetxattr_calls = 0;
long readlinkat_calls = 0;
bool exchanged_at_fsync = false;

// FAULT_NO_SPECIAL_OPEN: what was opened must have been a regular file or a
// directory (or a mere O_PATH reference).
int refuse_special(int fd, int flags)
{
    struct stat status {};
    if (fd >= 0 && (flags & O_PATH) == 0 && std::getenv("FAULT_NO_SPECIAL_OPEN") != nullptr &&
        fstat(fd, &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
        std::fputs("fault shim: a FIFO, socket or device was opened\n", stderr);
        std::abort();
    }
    return fd;
}

mode_t mode_argument(int flags, va_list arguments)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(arguments, unsigned))
                                                                      : 0;
}

long pread_calls = 0;

// For FAULT_SHORT: once the K-th call of `call` is reached, size is cut to
// at most N bytes, for that call and every later one.
std::size_t shortened(const char *call, long &calls_so_far, std::size_t size)
{
    if (!fault_is(call) || std::getenv("FAULT_SHORT") == nullptr) {
        return size;
    }
    if (calls_so_far < fault_number("FAULT_NTH")) {
        ++calls_so_far;
    }
    const auto most = static_cast<std::size_t>(fault_number("FAULT_SHORT"));
    return calls_so_far >= fault_number("FAULT_NTH") && size > most ? most : size;
}

// A copy of buffer with the byte at FAULT_CORRUPT inverted; free() it.
unsigned char *corrupted_copy(const void *buffer, std::size_t size)
{
    auto *bytes = static_cast<unsigned char *>(std::malloc(size == 0 ? 1 : size));
    std::memcpy(bytes, buffer, size);
    const auto offset = static_cast<std::size_t>(fault_number("FAULT_CORRUPT"));
    if (offset < size) {
        bytes[offset] = static_cast<unsigned char>(~bytes[offset]);
    }
    return bytes;
}

}  // namespace

extern "C" void *malloc(std::size_t size)
{
    if (malloc_faults == 0 && fault_is("malloc") && static_cast<long>(size) == fault_number("FAULT_SIZE")) {
        ++malloc_faults;
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

extern "C" ssize_t read(int fd, void *buffer, std::size_t size)
{
    if (take_fault("read", read_calls, 1)) {
        errno = static_cast<int>(fault_number("FAULT_ERRNO"));
        return -1;
    }
    using Read = ssize_t (*)(int, void *, std::size_t);
    static const auto next_read = next<Read>("read");
    return next_read(fd, buffer, size);
}

extern "C" char *realpath(const char *path, char *resolved)
{
    if (take_fault("realpath", realpath_calls, fault_number("FAULT_NTH"))) {
        errno = static_cast<int>(fault_number("FAULT_ERRNO"));
        return nullptr;
    }
    using Realpath = char *(*)(const char *, char *);
    static const auto next_realpath = next<Realpath>("realpath");
    return next_realpath(path, resolved);
}

extern "C" ssize_t write(int fd, const void *buffer, std::size_t size)
{
    using Write = ssize_t (*)(int, const void *, std::size_t);
    static const auto next_write = next<Write>("write");
    if (fd > 2 && std::getenv("FAULT_SHORT") != nullptr) {
        return next_write(fd, buffer, shortened("write", write_calls, size));
    }
    if (fd <= 2 || !take_fault("write", write_calls, fault_number("FAULT_NTH"))) {
        return next_write(fd, buffer, size);
    }
    if (std::getenv("FAULT_CORRUPT") == nullptr) {
        return fail_here() ? -1 : next_write(fd, buffer, size);
    }
    unsigned char *bytes = corrupted_copy(buffer, size);
    const ssize_t written = next_write(fd, bytes, size);
    std::free(bytes);
    return written;
}

// pwrite64 takes a 64-bit offset everywhere; pwrite's, widened, is one.
extern "C" ssize_t pwrite64(int fd, const void *buffer, std::size_t size, off64_t offset)
{
    using Pwrite = ssize_t (*)(int, const void *, std::size_t, off64_t);
    static const auto next_pwrite = next<Pwrite>("pwrite64");
    if (fd > 2 && std::getenv("FAULT_SHORT") != nullptr) {
        return next_pwrite(fd, buffer, shortened("write", write_calls, size), offset);
    }
    if (fd <= 2 || !take_fault("write", write_calls, fault_number("FAULT_NTH"))) {
        return next_pwrite(fd, buffer, size, offset);
    }
    if (std::getenv("FAULT_CORRUPT") == nullptr) {
        return fail_here() ? -1 : next_pwrite(fd, buffer, size, offset);
    }
    unsigned char *bytes = corrupted_copy(buffer, size);
    const ssize_t written = next_pwrite(fd, bytes, size, offset);
    std::free(bytes);
    return written;
}

extern "C" ssize_t pwrite(int fd, const void *buffer, std::size_t size, off_t offset)
{
    return pwrite64(fd, buffer, size, offset);
}

// pread64 takes a 64-bit offset everywhere; pread's, widened, is one.
extern "C" ssize_t pread64(int fd, void *buffer, std::size_t size, off64_t offset)
{
    using Pread = ssize_t (*)(int, void *, std::size_t, off64_t);
    static const auto next_pread = next<Pread>("pread64");
    if (std::getenv("FAULT_SHORT") != nullptr) {
        return next_pread(fd, buffer, shortened("pread", pread_calls, size), offset);
    }
    const char *at = std::getenv("FAULT_AT");
    if ((at == nullptr || std::strtoll(at, nullptr, 10) == offset) && inject("pread", pread_calls)) {
        return -1;
    }
    return next_pread(fd, buffer, size, offset);
}

extern "C" ssize_t pread(int fd, void *buffer, std::size_t size, off_t offset)
{
    return pread64(fd, buffer, size, offset);
}

extern "C" ssize_t copy_file_range(int in, off64_t *in_offset, int out, off64_t *out_offset, std::size_t length,
                                   unsigned flags)
{
    if (fault_number("FAULT_COPY_ERRNO") != 0) {
        errno = static_cast<int>(fault_number("FAULT_COPY_ERRNO"));
        return -1;
    }
    if (out > 2 && std::getenv("FAULT_SHORT") != nullptr) {
        length = shortened("write", write_calls, length);
    } else if (out > 2 && std::getenv("FAULT_CORRUPT") == nullptr && inject("write", write_calls)) {
        // A corrupted write is one whose bytes pass through this process.
        return -1;
    }
    using Copy = ssize_t (*)(int, off64_t *, int, off64_t *, std::size_t, unsigned);
    static const auto next_copy = next<Copy>("copy_file_range");
    return next_copy(in, in_offset, out, out_offset, length, flags);
}

extern "C" int fsync(int fd)
{
    if (!exchanged_at_fsync && std::getenv("FAULT_EXCHANGE_AT_FSYNC") != nullptr) {
        exchanged_at_fsync = true;
        exchange_names();
    }
    if (inject("fsync", fsync_calls)) {
        return -1;
    }
    using Fsync = int (*)(int);
    static const auto next_fsync = next<Fsync>("fsync");
    return next_fsync(fd);
}

extern "C" int rename(const char *from, const char *to)
{
    if (inject("rename", rename_calls)) {
        return -1;
    }
    using Rename = int (*)(const char *, const char *);
    static const auto next_rename = next<Rename>("rename");
    return next_rename(from, to);
}

extern "C" int renameat(int from_directory, const char *from, int to_directory, const char *to)
{
    if (inject("rename", rename_calls)) {
        return -1;
    }
    using Renameat = int (*)(int, const char *, int, const char *);
    static const auto next_renameat = next<Renameat>("renameat");
    return next_renameat(from_directory, from, to_directory, to);
}

extern "C" int renameat2(int from_directory, const char *from, int to_directory, const char *to, unsigned flags)
{
    if (inject("rename", rename_calls)) {
        return -1;
    }
    if ((flags & (RENAME_EXCHANGE | RENAME_NOREPLACE)) != 0 && std::getenv("FAULT_RENAME_FLAGS_EINVAL") != nullptr) {
        errno = EINVAL;
        return -1;
    }
    using Renameat2 = int (*)(int, const char *, int, const char *, unsigned);
    static const auto next_renameat2 = next<Renameat2>("renameat2");
    const int status = next_renameat2(from_directory, from, to_directory, to, flags);
    if (signal_after_call) {
        signal_after_call = false;
        const int saved = errno;
        raise_signal(fault_number("FAULT_SIGNAL_AFTER"));
        errno = saved;
    }
    return status;
}

extern "C" int linkat(int from_directory, const char *from, int to_directory, const char *to, int flags)
{
    if (inject("link", link_calls)) {
        return -1;
    }
    using Linkat = int (*)(int, const char *, int, const char *, int);
    static const auto next_linkat = next<Linkat>("linkat");
    return next_linkat(from_directory, from, to_directory, to, flags);
}

extern "C" int openat(int directory, const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    if ((flags & O_TMPFILE) == O_TMPFILE && std::getenv("FAULT_NO_TMPFILE") != nullptr) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const char *only = std::getenv("FAULT_PATH");
    if ((only == nullptr || std::strcmp(only, path) == 0) && inject("openat", openat_calls)) {
        return -1;
    }
    using Openat = int (*)(int, const char *, int, ...);
    // openat64 is openat that may open files past 2 GiB (on 64-bit the same
    // call): both names reach it, so that a large-file program's open holds.
    static const auto next_openat = next<Openat>("openat64");
    return refuse_special(next_openat(directory, path, flags, mode), flags);
}

extern "C" int open(const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    using Open = int (*)(const char *, int, ...);
    static const auto next_open = next<Open>("open64");
    return refuse_special(next_open(path, flags, mode), flags);
}

extern "C" int open64(const char *path, int flags, ...) __attribute__((alias("open")));

// The same entry under its large-file name.
extern "C" int openat64(int directory, const char *path, int flags, ...) __attribute__((alias("openat")));

extern "C" int close(int fd)
{
    using Close = int (*)(int);
    static const auto next_close = next<Close>("close");
    if (!inject("close", close_calls)) {
        return next_close(fd);
    }
    const int error = errno;
    next_close(fd);
    errno = error;
    return -1;
}

extern "C" int fchown(int fd, uid_t owner, gid_t group)
{
    if (inject("fchown", fchown_calls)) {
        return -1;
    }
    using Fchown = int (*)(int, uid_t, gid_t);
    static const auto next_fchown = next<Fchown>("fchown");
    return next_fchown(fd, owner, group);
}

extern "C" int fsetxattr(int fd, const char *name, const void *value, std::size_t size, int flags)
{
    if (inject("fsetxattr", fsetxattr_calls)) {
        return -1;
    }
    using Fsetxattr = int (*)(int, const char *, const void *, std::size_t, int);
    static const auto next_fsetxattr = next<Fsetxattr>("fsetxattr");
    return next_fsetxattr(fd, name, value, size, flags);
}

extern "C" ssize_t readlinkat(int directory, const char *path, char *buffer, std::size_t size)
{
    if (inject("readlinkat", readlinkat_calls)) {
        return -1;
    }
    using Readlinkat = ssize_t (*)(int, const char *, char *, std::size_t);
    static const auto next_readlinkat = next<Readlinkat>("readlinkat");
    return next_readlinkat(directory, path, buffer, size);
}

// The fortified entries, which the hardened build calls instead.
extern "C" char *__realpath_chk(const char *path, char *resolved, std::size_t)
{
    return realpath(path, resolved);
}

extern "C" ssize_t __read_chk(int fd, void *buffer, std::size_t size, std::size_t)
{
    return read(fd, buffer, size);
}

extern "C" ssize_t __readlinkat_chk(int directory, const char *path, char *buffer, std::size_t size, std::size_t)
{
    return readlinkat(directory, path, buffer, size);
}

extern "C" int __open_2(const char *path, int flags)
{
    return open(path, flags);
}

extern "C" int __open64_2(const char *path, int flags) __attribute__((alias("__open_2")));

extern "C" int __openat_2(int directory, const char *path, int flags)
{
    return openat(directory, path, flags);
}

extern "C" int __openat64_2(int directory, const char *path, int flags) __attribute__((alias("__openat_2")));

extern "C" ssize_t __pread64_chk(int fd, void *buffer, std::size_t size, off64_t offset, std::size_t)
{
    return pread64(fd, buffer, size, offset);
}

extern "C" ssize_t __pread_chk(int fd, void *buffer, std::size_t size, off_t offset, std::size_t)
{
    return pread64(fd, buffer, size, offset);
}
