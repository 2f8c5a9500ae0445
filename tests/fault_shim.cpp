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
//     part-way through would
//   ... FAULT_REPLACE=FROM:TO  instead, the K-th call first renames FROM over
//     TO, as another process might meanwhile, and then goes on
//   FAULT_CALL=write FAULT_NTH=K FAULT_CORRUPT=N  the K-th write or pwrite
//     succeeds, with the byte at offset N of its buffer inverted
//   FAULT_CALL=write|pread FAULT_NTH=K FAULT_SHORT=N  instead, the K-th call
//     and every later one moves at most N bytes (a short write or read)
//   FAULT_CALL=pread FAULT_AT=X FAULT_NTH=K FAULT_ERRNO=E  the K-th pread at
//     offset X fails with E (without FAULT_AT: the K-th pread)
// Besides, whatever FAULT_CALL is:
//   FAULT_NO_TMPFILE=1  openat with O_TMPFILE fails with EOPNOTSUPP, as on a
//     file system without unnamed files
//   FAULT_COPY_ERRNO=E  every copy_file_range fails with E, as between two
//     file systems that cannot copy in the kernel
// The plain entries are defined here, so the fortified wrappers must not be.
#undef _FORTIFY_SOURCE

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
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

// True once, for the call that is to fail.
bool take_fault(const char *call, long &calls_so_far, long nth)
{
    return fault_is(call) && ++calls_so_far == nth;
}

template <typename Function> Function next(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// For the call that is to fail: raises the chosen signal, or sets errno.
// Returns false where the call is to go on after all (FAULT_REPLACE).
bool fail_here()
{
    if (const char *replace = std::getenv("FAULT_REPLACE")) {
        const char *colon = std::strchr(replace, ':');
        char from[4096] = {};
        std::memcpy(from, replace, static_cast<std::size_t>(colon - replace));
        using Rename = int (*)(const char *, const char *);
        next<Rename>("rename")(from, colon + 1);
        return false;
    }
    if (fault_number("FAULT_SIGNAL") != 0) {
        raise(static_cast<int>(fault_number("FAULT_SIGNAL")));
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

extern "C" ssize_t pwrite(int fd, const void *buffer, std::size_t size, off_t offset)
{
    using Pwrite = ssize_t (*)(int, const void *, std::size_t, off_t);
    static const auto next_pwrite = next<Pwrite>("pwrite");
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

extern "C" ssize_t pwrite64(int fd, const void *buffer, std::size_t size, off_t offset)
{
    return pwrite(fd, buffer, size, offset);
}

extern "C" ssize_t pread(int fd, void *buffer, std::size_t size, off_t offset)
{
    using Pread = ssize_t (*)(int, void *, std::size_t, off_t);
    static const auto next_pread = next<Pread>("pread");
    if (std::getenv("FAULT_SHORT") != nullptr) {
        return next_pread(fd, buffer, shortened("pread", pread_calls, size), offset);
    }
    const char *at = std::getenv("FAULT_AT");
    if ((at == nullptr || std::strtoll(at, nullptr, 10) == offset) && inject("pread", pread_calls)) {
        return -1;
    }
    return next_pread(fd, buffer, size, offset);
}

extern "C" ssize_t pread64(int fd, void *buffer, std::size_t size, off_t offset)
{
    return pread(fd, buffer, size, offset);
}

extern "C" ssize_t copy_file_range(int in, off_t *in_offset, int out, off_t *out_offset, std::size_t length,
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
    using Copy = ssize_t (*)(int, off_t *, int, off_t *, std::size_t, unsigned);
    static const auto next_copy = next<Copy>("copy_file_range");
    return next_copy(in, in_offset, out, out_offset, length, flags);
}

extern "C" int fsync(int fd)
{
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
    using Renameat2 = int (*)(int, const char *, int, const char *, unsigned);
    static const auto next_renameat2 = next<Renameat2>("renameat2");
    return next_renameat2(from_directory, from, to_directory, to, flags);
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
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, unsigned));
        va_end(arguments);
    }
    if ((flags & O_TMPFILE) == O_TMPFILE && std::getenv("FAULT_NO_TMPFILE") != nullptr) {
        errno = EOPNOTSUPP;
        return -1;
    }
    using Openat = int (*)(int, const char *, int, ...);
    static const auto next_openat = next<Openat>("openat");
    return next_openat(directory, path, flags, mode);
}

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

// The fortified entries, which the hardened build calls instead.
extern "C" char *__realpath_chk(const char *path, char *resolved, std::size_t)
{
    return realpath(path, resolved);
}

extern "C" ssize_t __read_chk(int fd, void *buffer, std::size_t size, std::size_t)
{
    return read(fd, buffer, size);
}

extern "C" ssize_t __pread_chk(int fd, void *buffer, std::size_t size, off_t offset, std::size_t)
{
    return pread(fd, buffer, size, offset);
}

extern "C" ssize_t __pread64_chk(int fd, void *buffer, std::size_t size, off_t offset, std::size_t)
{
    return pread(fd, buffer, size, offset);
}
