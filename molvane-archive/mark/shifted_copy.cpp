#include "mark/shifted_copy.h"

#include "base/system_calls.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The output is written in chunks of this size that begin on a multiple of
// it (the first and the last may be shorter), so that every write but those
// two covers whole pages.
constexpr std::uint64_t chunk_size = 1U << 20U;
constexpr std::size_t page_size = 4096;
// The buffer begins this far past a page boundary. The kernel's copies in
// and out of it then run with source and destination far apart modulo a
// page: a copy whose destination is a few bytes past its source (as the
// four-byte shift would make it) is three times slower on some processors,
// whose loads wait on stores they take for the same address (4K aliasing).
constexpr std::size_t buffer_skew = 2048;
// Writeback is started for every chunk, and waited for, and its pages
// dropped, a window behind: so the dirty pages and the page cache the copy
// takes stay bounded whatever the size, and the fsync before the rename has
// little left to wait for.
constexpr std::uint64_t writeback_window = 64U << 20U;
// The kernel's copy goes this far at a time, so that writeback starts as it goes.
constexpr std::uint64_t kernel_step = 8U << 20U;

struct FreeBuffer {
    void operator()(unsigned char *bytes) const { std::free(bytes); }
};

// Writeback of the new file as it is written.
class Writeback {
public:
    explicit Writeback(int out) : out_(out) {}

    void wrote(std::uint64_t begin, std::uint64_t end)
    {
        // Advice only: a failure to write back shows at the fsync.
        (void)sync_file_range(out_, static_cast<off_t>(begin), static_cast<off_t>(end - begin), SYNC_FILE_RANGE_WRITE);
        while (end >= waited_ + 2 * writeback_window) {
            (void)sync_file_range(out_, static_cast<off_t>(waited_), static_cast<off_t>(writeback_window),
                                  SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
            (void)posix_fadvise(out_, static_cast<off_t>(waited_), static_cast<off_t>(writeback_window),
                                POSIX_FADV_DONTNEED);
            waited_ += writeback_window;
        }
    }

private:
    int out_;
    std::uint64_t waited_ = 0;
};

bool kernel_cannot_copy(int error)
{
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EBADF;
}

// The copy of in's bytes [from, from + length) to out at `to`, one stretch
// of data at a time; holes are skipped, and the file's size set at the end.
class ShiftedCopy {
public:
    ShiftedCopy(int in, int out, std::uint64_t from, std::uint64_t to, std::uint64_t length, FieldStream *moved)
        : in_(in), out_(out), from_(from), end_(from + length), shift_(to - from), moved_(moved), writeback_(out),
          in_kernel_(to == from && moved == nullptr)
    {
    }

    std::string run()
    {
        std::string reason;
        for (std::uint64_t at = from_; reason.empty() && at < end_;) {
            std::uint64_t data = 0;
            std::uint64_t data_end = 0;
            const bool found = next_data(at, data, data_end);
            reason = write_fields_in_hole(at, found ? data : end_);
            if (reason.empty() && found) {
                reason = copy_data(data, data_end);
            }
            at = found ? data_end : end_;
        }
        return reason.empty() ? finish() : reason;
    }

private:
    // The next stretch of data in in at or after `at`, before the end; false
    // when the rest is a hole. Without hole support everything is data.
    bool next_data(std::uint64_t at, std::uint64_t &data, std::uint64_t &data_end) const
    {
        const off_t found = lseek(in_, static_cast<off_t>(at), SEEK_DATA);
        if (found < 0) {
            data = at;
            data_end = end_;
            return errno != ENXIO;
        }
        data = std::max(at, static_cast<std::uint64_t>(found));
        if (data >= end_) {
            return false;
        }
        const off_t hole = lseek(in_, found, SEEK_HOLE);
        data_end = hole < 0 ? end_ : std::min(end_, static_cast<std::uint64_t>(hole));
        return data_end > data;
    }

    // A moved field is never all zeros, but part of it may lie in a hole
    // (a crafted file): it is written there on its own.
    std::string write_fields_in_hole(std::uint64_t begin, std::uint64_t end)
    {
        if (begin >= end || moved_ == nullptr) {
            return {};
        }
        std::string reason;
        moved_->visit(begin, end, [&](const OffsetField &field) {
            const std::uint64_t field_begin = std::max({field.at, from_, begin});
            const std::uint64_t field_end = std::min({field.at + field.width, end_, end});
            unsigned char bytes[8] = {};
            put_field(field, bytes, field_begin, field_end - field_begin);
            if (reason.empty() &&
                !write_all_at(out_, bytes, static_cast<std::size_t>(field_end - field_begin), field_begin + shift_)) {
                reason = write_failure(errno);
            }
        });
        return reason;
    }

    std::string copy_data(std::uint64_t data, std::uint64_t data_end)
    {
        std::string reason = in_kernel_ ? copy_in_kernel(data, data_end) : std::string();
        return reason.empty() && data < data_end ? copy_through_buffer(data, data_end) : reason;
    }

    // Advances data past what the kernel copied. Where the kernel cannot copy
    // between these two files, the buffer copies the rest.
    std::string copy_in_kernel(std::uint64_t &data, std::uint64_t data_end)
    {
        while (data < data_end) {
            auto in_at = static_cast<off_t>(data);
            auto out_at = static_cast<off_t>(data + shift_);
            const ssize_t copied = copy_file_range(in_, &in_at, out_, &out_at,
                                                   static_cast<std::size_t>(std::min(data_end - data, kernel_step)), 0);
            if (copied < 0 && errno == EINTR) {
                continue;
            }
            if (copied < 0 && kernel_cannot_copy(errno)) {
                in_kernel_ = false;
                return {};
            }
            if (copied <= 0) {
                return copied == 0 ? read_failure(0) : write_failure(errno);
            }
            writeback_.wrote(data + shift_, data + shift_ + static_cast<std::uint64_t>(copied));
            data += static_cast<std::uint64_t>(copied);
        }
        return {};
    }

    std::string copy_through_buffer(std::uint64_t data, std::uint64_t data_end)
    {
        if (!buffer_) {
            buffer_.reset(static_cast<unsigned char *>(std::aligned_alloc(page_size, chunk_size + page_size)));
            if (!buffer_) {
                return system_failure("cannot copy", ENOMEM);
            }
        }
        for (std::uint64_t out_at = data + shift_; out_at < data_end + shift_;) {
            const std::uint64_t into_chunk = out_at % chunk_size;
            const std::uint64_t length = std::min(chunk_size - into_chunk, data_end + shift_ - out_at);
            unsigned char *bytes = buffer_.get() + buffer_skew + into_chunk;
            const std::uint64_t in_at = out_at - shift_;
            if (!read_all_at(in_, bytes, static_cast<std::size_t>(length), in_at)) {
                return read_failure(errno);
            }
            if (moved_ != nullptr) {
                moved_->visit(in_at, in_at + length,
                              [&](const OffsetField &field) { put_field(field, bytes, in_at, length); });
            }
            if (!write_all_at(out_, bytes, static_cast<std::size_t>(length), out_at)) {
                return write_failure(errno);
            }
            writeback_.wrote(out_at, out_at + length);
            out_at += length;
        }
        return {};
    }

    // A hole at the end still counts towards the size; and a file that
    // ended early (its end read as a hole) is no copy.
    std::string finish() const
    {
        struct stat status {};
        if (fstat(in_, &status) != 0) {
            return read_failure(errno);
        }
        if (static_cast<std::uint64_t>(status.st_size) < end_) {
            return read_failure(0);
        }
        if (end_ > from_ && ftruncate(out_, static_cast<off_t>(end_ + shift_)) != 0) {
            return write_failure(errno);
        }
        return {};
    }

    int in_;
    int out_;
    std::uint64_t from_;
    std::uint64_t end_;
    std::uint64_t shift_;  // modulo 2^64: the copy may also move bytes back
    FieldStream *moved_;
    Writeback writeback_;
    bool in_kernel_;
    std::unique_ptr<unsigned char, FreeBuffer> buffer_;
};

}  // namespace

std::string write_failure(int error)
{
    return system_failure("cannot write the marked archive", error);
}

std::string read_failure(int error)
{
    return error == 0 ? "damaged: it changed or ended while it was read" : system_failure("cannot read", error);
}

std::string shifted_copy(int in, int out, std::uint64_t from, std::uint64_t to, std::uint64_t length,
                         FieldStream *moved)
{
    return ShiftedCopy(in, out, from, to, length, moved).run();
}
