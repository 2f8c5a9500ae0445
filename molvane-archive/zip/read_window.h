// Reads a stretch of a file front to back through one window, so that the
// many small records of a central directory or of local headers cost few
// reads. Memory: the window alone, whatever the file's size; its bytes are
// only ever those read, so that it is never filled beforehand.
#ifndef MOLVANE_ARCHIVE_READ_WINDOW_H
#define MOLVANE_ARCHIVE_READ_WINDOW_H

#include "base/system_calls.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>

class ReadWindow {
public:
    // Room for the longest directory record (46 bytes and three 16-bit
    // lengths) and the longest local header, with room to spare.
    static constexpr std::size_t size = 256U << 10U;

    // Reads fd up to `limit`, which no request may pass.
    ReadWindow(int fd, std::uint64_t limit) : fd_(fd), limit_(limit) {}

    // The bytes [at, at + length), or null: errno 0 past the limit, else as
    // read_all_at left it. length must not pass the window's size.
    const unsigned char *get(std::uint64_t at, std::uint64_t length)
    {
        if (at > limit_ || length > limit_ - at) {
            errno = 0;
            return nullptr;
        }
        if (at < begin_ || at + length > begin_ + held_) {
            begin_ = at;
            held_ = std::min<std::uint64_t>(size, limit_ - at);
            if (!read_all_at(fd_, bytes_.get(), static_cast<std::size_t>(held_), at)) {
                held_ = 0;
                return nullptr;
            }
        }
        return bytes_.get() + (at - begin_);
    }

private:
    int fd_;
    std::uint64_t limit_;
    // Not value-initialised: new[] without () leaves the pages untouched.
    std::unique_ptr<unsigned char[]> bytes_{new unsigned char[size]};
    std::uint64_t begin_ = 0;
    std::uint64_t held_ = 0;
};

#endif
