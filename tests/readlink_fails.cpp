// LD_PRELOAD shim: reading the link "/proc/self/exe" fails with EACCES, as
// where /proc is not mounted or the link may not be read. Other links read as
// usual. Both the plain and the fortified entry are covered.
// The plain entries are defined here, so the fortified wrappers must not be.
#undef _FORTIFY_SOURCE

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <dlfcn.h>
#include <sys/types.h>

namespace {

bool is_own_exe_link(const char *path)
{
    return std::strcmp(path, "/proc/self/exe") == 0;
}

using Readlink = ssize_t (*)(const char *, char *, std::size_t);

ssize_t next_readlink(const char *path, char *buffer, std::size_t size)
{
    static const auto next = reinterpret_cast<Readlink>(dlsym(RTLD_NEXT, "readlink"));
    return next(path, buffer, size);
}

}  // namespace

extern "C" ssize_t readlink(const char *path, char *buffer, std::size_t size)
{
    if (is_own_exe_link(path)) {
        errno = EACCES;
        return -1;
    }
    return next_readlink(path, buffer, size);
}

extern "C" ssize_t __readlink_chk(const char *path, char *buffer, std::size_t size, std::size_t)
{
    return readlink(path, buffer, size);
}
