/*
 * Lets libzip read an archive through a descriptor that stays the caller's. descriptor_source
 * allocates the state and registers serve, which libzip then calls with one command at a time:
 * open, seeks and reads, close, and at last free, which deletes the state. The position is kept in
 * the state and passed to pread, so the descriptor's own offset plays no part.
 */
#include "zip_source.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// libzip reads a directory's local headers in many small reads, one after
// the other: they are served from one read-ahead window.
constexpr std::size_t window_size = 64U << 10U;

// The window holds the file's bytes from window_at up to window_at + window_held, and is empty
// when window_held is 0. The size is taken once, at creation, and bounds every read.
struct DescriptorSource {
    int fd = -1;
    std::uint64_t size = 0;
    std::uint64_t position = 0;
    zip_error_t error{};
    unsigned char window[window_size] = {};
    std::uint64_t window_at = 0;
    std::size_t window_held = 0;
};

// pread(2) once, past EINTR; records a failure for libzip.
ssize_t read_once_at(DescriptorSource &source, void *data, std::size_t length, std::uint64_t offset)
{
    ssize_t got = 0;
    do {
        got = pread(source.fd, data, length, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        zip_error_set(&source.error, ZIP_ER_READ, errno);
    }
    return got;
}

// Up to `length` bytes at the source's position; 0 at the end.
zip_int64_t read_at_position(DescriptorSource &source, void *data, zip_uint64_t length)
{
    // Past the end this is 0. A plain subtraction would wrap round to a huge unsigned number.
    const std::uint64_t left = source.position < source.size ? source.size - source.position : 0;
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>({length, left, std::uint64_t{SSIZE_MAX}}));
    ssize_t got = 0;
    // A read of a window or more goes straight into libzip's buffer, which saves a copy. The
    // window keeps its contents, still valid for their own range.
    if (wanted >= window_size) {
        got = read_once_at(source, data, wanted, source.position);
    } else {
        // The whole request must lie in the window. With bytes 0 to 65,535 held, 1,000 bytes at
        // 65,000 would end at 66,000, so the window is filled anew from 65,000.
        const bool held =
            source.position >= source.window_at && source.position + wanted <= source.window_at + source.window_held;
        if (!held) {
            // Emptied first, so that a failed read does not leave old bounds over a buffer that
            // may have changed.
            source.window_held = 0;
            const ssize_t filled = read_once_at(source, source.window, window_size, source.position);
            if (filled < 0) {
                return -1;
            }
            source.window_at = source.position;
            source.window_held = static_cast<std::size_t>(filled);
        }
        const std::size_t offset = static_cast<std::size_t>(source.position - source.window_at);
        // The file may yield less than was wanted, for instance if it has shrunk since its size
        // was taken. The result is then a short read.
        got = static_cast<ssize_t>(std::min(wanted, source.window_held - offset));
        std::copy_n(source.window + offset, got, static_cast<unsigned char *>(data));
    }
    if (got < 0) {
        return -1;
    }
    source.position += static_cast<std::uint64_t>(got);
    return got;
}

// Only the size is known: libzip's zip_stat_init lays out its own structure.
zip_int64_t describe(const DescriptorSource &source, void *data, zip_uint64_t length)
{
    // The structure is written into libzip's buffer, so one that is too small is refused before
    // anything is touched.
    if (length < sizeof(zip_stat_t)) {
        return -1;
    }
    auto *const stat = static_cast<zip_stat_t *>(data);
    zip_stat_init(stat);
    stat->size = source.size;
    stat->valid |= ZIP_STAT_SIZE;
    return sizeof(zip_stat_t);
}

// libzip works out the target from the request in data and refuses one outside the file, recording
// the error. The window is left alone, as the next read checks whether it still fits.
zip_int64_t seek(DescriptorSource &source, void *data, zip_uint64_t length)
{
    const zip_int64_t to = zip_source_seek_compute_offset(source.position, source.size, data, length, &source.error);
    if (to < 0) {
        return -1;
    }
    source.position = static_cast<std::uint64_t>(to);
    return 0;
}

zip_int64_t serve(void *state, void *data, zip_uint64_t length, zip_source_cmd_t command)
{
    auto &source = *static_cast<DescriptorSource *>(state);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        // A source can be opened more than once, and each time starts from the beginning with
        // nothing held.
        source.position = 0;
        source.window_held = 0;
        return 0;
    case ZIP_SOURCE_READ:
        return read_at_position(source, data, length);
    case ZIP_SOURCE_CLOSE:
        // Nothing to release: the descriptor is the caller's, and the state must last until the
        // free command.
        return 0;
    case ZIP_SOURCE_STAT:
        return describe(source, data, length);
    case ZIP_SOURCE_SEEK:
        return seek(source, data, length);
    case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(source.position);
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&source.error, data, length);
    case ZIP_SOURCE_FREE:
        zip_error_fini(&source.error);
        // The state is gone after this, so free has to be the last command.
        delete &source;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        // The list ends with -1. It names no command for writing, which makes the source
        // read-only.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              ZIP_SOURCE_SUPPORTS, -1);
    default:
        zip_error_set(&source.error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

}  // namespace

zip_source_t *descriptor_source(int fd, zip_error_t *error)
{
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        zip_error_set(error, ZIP_ER_READ, errno);
        return nullptr;
    }
    // The state contains the 64 KiB window, so it lives on the heap. A failed allocation is
    // reported through error rather than thrown.
    auto *const source = new (std::nothrow) DescriptorSource;
    if (source == nullptr) {
        zip_error_set(error, ZIP_ER_MEMORY, 0);
        return nullptr;
    }
    source->fd = fd;
    source->size = static_cast<std::uint64_t>(status.st_size);
    // The state is complete before libzip receives it, since serve may be called from then on.
    zip_error_init(&source->error);
    zip_source_t *const created = zip_source_function_create(serve, source, error);
    // On success the state belongs to the source and goes with its free command. On failure no
    // source exists to send that command, so the state is released here.
    if (created == nullptr) {
        zip_error_fini(&source->error);
        delete source;
    }
    return created;
}
