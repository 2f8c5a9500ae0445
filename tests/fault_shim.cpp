// LD_PRELOAD shim that makes one call of the runner or the archive tool
// fail, chosen by the environment:
//   FAULT_CALL=malloc   FAULT_SIZE=N   the first malloc of N bytes fails (ENOMEM)
//   FAULT_CALL=read     FAULT_ERRNO=E  the first read fails with E
//   FAULT_CALL=realpath FAULT_NTH=K FAULT_ERRNO=E  the K-th realpath fails with E
//   FAULT_CALL=write|fsync|rename|close FAULT_NTH=K FAULT_ERRNO=E  the K-th call
//     fails with E (write: counting only writes to descriptors above 2;
//     close: the descriptor is closed all the same, as Linux does)
//   ... FAULT_SIGNAL=S  instead, the K-th call raises signal S, as a kill
//     part-way through would
//   FAULT_CALL=write FAULT_NTH=K FAULT_CORRUPT=N  the K-th write succeeds,
//     with the byte at offset N of its buffer inverted
// The plain entries are defined here, so the fortified wrappers must not be.
#undef _FORTIFY_SOURCE

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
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
void fail_here()
{
    if (fault_number("FAULT_SIGNAL") != 0) {
        raise(static_cast<int>(fault_number("FAULT_SIGNAL")));
    }
    errno = static_cast<int>(fault_number("FAULT_ERRNO"));
}

// True, after fail_here, when this is the call that is to fail.
bool inject(const char *call, long &calls_so_far)
{
    if (!take_fault(call, calls_so_far, fault_number("FAULT_NTH"))) {
        return false;
    }
    fail_here();
    return true;
}

long malloc_faults = 0;
long read_calls = 0;
long realpath_calls = 0;
long write_calls = 0;
long fsync_calls = 0;
long rename_calls = 0;
long close_calls = 0;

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
    if (fd <= 2 || !take_fault("write", write_calls, fault_number("FAULT_NTH"))) {
        return next_write(fd, buffer, size);
    }
    if (std::getenv("FAULT_CORRUPT") == nullptr) {
        fail_here();
        return -1;
    }
    auto *bytes = static_cast<unsigned char *>(std::malloc(size == 0 ? 1 : size));
    std::memcpy(bytes, buffer, size);
    const auto offset = static_cast<std::size_t>(fault_number("FAULT_CORRUPT"));
    if (offset < size) {
        bytes[offset] = static_cast<unsigned char>(~bytes[offset]);
    }
    const ssize_t written = next_write(fd, bytes, size);
    std::free(bytes);
    return written;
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
