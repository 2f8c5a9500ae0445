// A descriptor that closes itself, and the test of two statuses for one
// inode: what every walk and every file the tool opens is held by.
#ifndef MOLVANE_ARCHIVE_HELD_FD_H
#define MOLVANE_ARCHIVE_HELD_FD_H

#include <sys/stat.h>
#include <unistd.h>

// Whether two statuses are of one inode.
inline bool same_inode(const struct stat &one, const struct stat &other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

class HeldFd {
public:
    HeldFd() = default;
    explicit HeldFd(int fd) : fd_(fd) {}
    ~HeldFd() { reset(); }
    HeldFd(const HeldFd &) = delete;
    HeldFd &operator=(const HeldFd &) = delete;
    HeldFd(HeldFd &&other) noexcept : fd_(other.release()) {}
    HeldFd &operator=(HeldFd &&other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }

    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

#endif
