/*
 * Answers libzip's source commands through dispatch, with the state of both descriptors kept in
 * one DescriptorSource. Reads go by the offset in that state and pread, so they do not depend on
 * the read descriptor's own position. Writes do depend on the write descriptor's position, to
 * which the bytes still gathered in memory are added. Those bytes therefore have to reach the file
 * before a seek or a commit. A failing command leaves its error in the state, where
 * ZIP_SOURCE_ERROR fetches it.
 */
#include "descriptor_source.h"

#include "system_calls.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t read_buffer_size = 1U << 20U;
constexpr std::size_t write_buffer_size = 1U << 20U;

// Call straight after the failed system call: errno is read here, and another call in between
// could change it.
zip_int64_t fail(DescriptorSource &state, int code)
{
    zip_error_set(&state.error, code, errno);
    return -1;
}

// Writes out what is gathered, and starts its writeback at once, so that
// the disk works while the copy goes on and the final fsync has less to wait for.
bool flush_pending(DescriptorSource &state)
{
    // The position has to be taken before the write moves it, as it is where the range for
    // sync_file_range starts.
    const off_t start = lseek(state.write_fd, 0, SEEK_CUR);
    const bool written = write_all(state.write_fd, state.pending.get(), state.pending_length);
    if (written && start >= 0 && state.pending_length > 0) {
        sync_file_range(state.write_fd, start, static_cast<off_t>(state.pending_length), SYNC_FILE_RANGE_WRITE);
    }
    // Emptied even after a failed write, so those bytes are not tried again; the callers report
    // the failure.
    state.pending_length = 0;
    return written;
}

// Serves libzip's small reads from one large read of the file.
zip_int64_t read_data(DescriptorSource &state, void *data, zip_uint64_t length)
{
    const zip_uint64_t end = state.buffered_offset + state.buffered_length;
    // A window of length 0 makes end equal buffered_offset, so any offset refills it. With
    // 1,048,576 bytes buffered from 0, offset 1,048,575 is still served from memory and 1,048,576
    // is read afresh.
    if (state.offset < state.buffered_offset || state.offset >= end) {
        const ssize_t got =
            pread(state.read_fd, state.buffered.get(), read_buffer_size, static_cast<off_t>(state.offset));
        if (got < 0) {
            return fail(state, ZIP_ER_READ);
        }
        state.buffered_offset = state.offset;
        state.buffered_length = static_cast<zip_uint64_t>(got);
    }
    // A request that crosses the window's end is answered short, and the rest takes another call.
    // At the end of the file pread gives 0, so the result is 0 as well, which means end of data.
    const zip_uint64_t available = state.buffered_offset + state.buffered_length - state.offset;
    const zip_uint64_t copied = length < available ? length : available;
    std::memcpy(data, state.buffered.get() + (state.offset - state.buffered_offset), copied);
    state.offset += copied;
    return static_cast<zip_int64_t>(copied);
}

zip_int64_t write_data(DescriptorSource &state, const void *data, zip_uint64_t length)
{
    const auto *bytes = static_cast<const unsigned char *>(data);
    // With 1,048,000 bytes gathered, 1,000 more would make 1,049,000 and pass 1,048,576, so the
    // gathered ones go out first.
    if (state.pending_length + length > write_buffer_size && !flush_pending(state)) {
        return fail(state, ZIP_ER_WRITE);
    }
    // A write this large finds pending empty, from the start or through the flush above, so going
    // straight to the file keeps the bytes in order.
    if (length >= write_buffer_size) {
        return write_all(state.write_fd, bytes, length) ? static_cast<zip_int64_t>(length) : fail(state, ZIP_ER_WRITE);
    }
    std::memcpy(state.pending.get() + state.pending_length, bytes, length);
    state.pending_length += length;
    return static_cast<zip_int64_t>(length);
}

zip_int64_t seek_write(DescriptorSource &state, void *data, zip_uint64_t length)
{
    auto *args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &state.error);
    if (args == nullptr) {
        return -1;
    }
    // Gathered bytes belong at the old position, and SEEK_END has to count them, so they go out
    // before the descriptor moves.
    if (!flush_pending(state)) {
        return fail(state, ZIP_ER_WRITE);
    }
    return lseek(state.write_fd, args->offset, args->whence) < 0 ? fail(state, ZIP_ER_SEEK) : 0;
}

zip_int64_t tell_write(DescriptorSource &state)
{
    const off_t position = lseek(state.write_fd, 0, SEEK_CUR);
    if (position < 0) {
        return fail(state, ZIP_ER_TELL);
    }
    return position + static_cast<zip_int64_t>(state.pending_length);
}

zip_int64_t begin_write(DescriptorSource &state)
{
    // Drops what an abandoned write may have left gathered, as a rollback does not clear it.
    state.pending_length = 0;
    if (lseek(state.write_fd, 0, SEEK_SET) < 0 || ftruncate(state.write_fd, 0) != 0) {
        return fail(state, ZIP_ER_WRITE);
    }
    return 0;
}

zip_int64_t stat_source(DescriptorSource &state, void *data, zip_uint64_t length)
{
    auto *stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &state.error);
    if (stat == nullptr) {
        return -1;
    }
    zip_stat_init(stat);
    stat->size = state.size;
    stat->valid |= ZIP_STAT_SIZE;
    return sizeof(zip_stat_t);
}

zip_int64_t supported_commands(const DescriptorSource &state)
{
    if (state.write_fd < 0) {
        return ZIP_SOURCE_SUPPORTS_SEEKABLE;
    }
    return ZIP_SOURCE_SUPPORTS_WRITABLE;
}

zip_int64_t dispatch(void *user, void *data, zip_uint64_t length, zip_source_cmd_t command)
{
    DescriptorSource &state = *static_cast<DescriptorSource *>(user);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        // The emptied window forces a fresh pread, so bytes from an earlier opening are not served
        // again.
        state.offset = 0;
        state.buffered_length = 0;
        return 0;
    case ZIP_SOURCE_READ:
        return read_data(state, data, length);
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
        return 0;
    case ZIP_SOURCE_FREE:
        zip_error_fini(&state.error);
        return 0;
    case ZIP_SOURCE_STAT:
        return stat_source(state, data, length);
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&state.error, data, length);
    case ZIP_SOURCE_SEEK: {
        const zip_int64_t offset = zip_source_seek_compute_offset(state.offset, state.size, data, length, &state.error);
        if (offset < 0) {
            return -1;
        }
        state.offset = static_cast<zip_uint64_t>(offset);
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(state.offset);
    case ZIP_SOURCE_SUPPORTS:
        return supported_commands(state);
    case ZIP_SOURCE_BEGIN_WRITE:
        return begin_write(state);
    case ZIP_SOURCE_WRITE:
        return write_data(state, data, length);
    case ZIP_SOURCE_SEEK_WRITE:
        return seek_write(state, data, length);
    case ZIP_SOURCE_TELL_WRITE:
        return tell_write(state);
    case ZIP_SOURCE_COMMIT_WRITE:
        // Durable later, with the file's permissions; see replace_file.
        return flush_pending(state) ? 0 : fail(state, ZIP_ER_WRITE);
    default:
        // REMOVE among them: libzip asks for it only for an emptied archive.
        zip_error_set(&state.error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

}  // namespace

zip_source_t *descriptor_source_create(DescriptorSource &state, zip_error_t *error)
{
    zip_error_init(&state.error);
    state.buffered = std::make_unique<unsigned char[]>(read_buffer_size);
    state.buffered_length = 0;
    // A state used again keeps its write buffer, and a read-only one gets none.
    if (state.write_fd >= 0 && !state.pending) {
        state.pending = std::make_unique<unsigned char[]>(write_buffer_size);
    }
    return zip_source_function_create(dispatch, &state, error);
}
