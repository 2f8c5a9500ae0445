#include "mark.h"

#include "check_archive.h"
#include "explain.h"
#include "read_back.h"
#include "system_calls.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr unsigned char marker_block_bytes[block_header_size] = {0xFE, 0xCA, 0x00, 0x00};
constexpr std::size_t buffer_size = 1U << 20U;
constexpr std::uint64_t copy_chunk = 8U << 20U;
constexpr long long general_flags_offset = 6;
// In a local header: its values are masked, as the central directory is encrypted.
constexpr std::uint16_t encrypted_directory_flag = 0x2000;

// The first local header with its extra field four bytes longer, and the
// marker block after it.
std::vector<unsigned char> marked_header(const MarkPlan &plan)
{
    std::vector<unsigned char> header = plan.header;
    const unsigned extra_length = read_le16(header.data() + extra_length_offset) + block_header_size;
    header[extra_length_offset] = static_cast<unsigned char>(extra_length);
    header[extra_length_offset + 1] = static_cast<unsigned char>(extra_length >> 8U);
    header.insert(header.end(), std::begin(marker_block_bytes), std::end(marker_block_bytes));
    return header;
}

std::string write_failure(int error)
{
    return system_failure("cannot write the marked archive", error);
}

// For a read of the original that failed with `error`, or found it shorter
// than its layout said (error 0).
std::string read_failure(int error)
{
    return error == 0 ? "damaged: it changed or ended while it was read" : system_failure("cannot read", error);
}

// The kernel does the copy where it can; where it cannot between these two
// files, a buffer does.
std::string copy_through_buffer(int in, int out, std::uint64_t from, std::uint64_t to, std::uint64_t length)
{
    const auto buffer = std::make_unique<unsigned char[]>(buffer_size);
    while (length > 0) {
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer_size));
        if (!read_all_at(in, buffer.get(), step, from)) {
            return read_failure(errno);
        }
        if (!write_all_at(out, buffer.get(), step, to)) {
            return write_failure(errno);
        }
        from += step;
        to += step;
        length -= step;
    }
    return {};
}

bool kernel_cannot_copy(int error)
{
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EBADF;
}

// One stretch of data (no hole) of in, copied to out.
std::string copy_data(int in, int out, std::uint64_t from, std::uint64_t to, std::uint64_t length, bool &in_kernel)
{
    while (length > 0 && in_kernel) {
        auto in_at = static_cast<off_t>(from);
        auto out_at = static_cast<off_t>(to);
        const ssize_t copied =
            copy_file_range(in, &in_at, out, &out_at, static_cast<std::size_t>(std::min(length, copy_chunk)), 0);
        if (copied < 0 && errno == EINTR) {
            continue;
        }
        if (copied < 0 && kernel_cannot_copy(errno)) {
            in_kernel = false;
            break;
        }
        if (copied < 0) {
            return write_failure(errno);
        }
        if (copied == 0) {
            errno = 0;
            return read_failure(errno);
        }
        // Start writeback now, so that the fsync before the rename has
        // little left to wait for.
        sync_file_range(out, static_cast<off_t>(to), copied, SYNC_FILE_RANGE_WRITE);
        from += static_cast<std::uint64_t>(copied);
        to += static_cast<std::uint64_t>(copied);
        length -= static_cast<std::uint64_t>(copied);
    }
    return length > 0 ? copy_through_buffer(in, out, from, to, length) : std::string();
}

// The next stretch of data in in at or after `at`, before `end`; false
// when the rest is a hole. Without hole support everything is data.
bool next_data(int in, std::uint64_t at, std::uint64_t end, std::uint64_t &data, std::uint64_t &data_end)
{
    const off_t found = lseek(in, static_cast<off_t>(at), SEEK_DATA);
    if (found < 0) {
        if (errno == ENXIO) {
            return false;
        }
        data = at;
        data_end = end;
        return true;
    }
    data = static_cast<std::uint64_t>(found);
    if (data >= end) {
        return false;
    }
    const off_t hole = lseek(in, found, SEEK_HOLE);
    data_end = hole < 0 ? end : std::min(end, static_cast<std::uint64_t>(hole));
    return true;
}

// The end records and the central directory, with the moved offsets.
std::vector<unsigned char> patched(const unsigned char *bytes, std::uint64_t begin, std::uint64_t length,
                                   const std::vector<OffsetField> &fields)
{
    std::vector<unsigned char> result(bytes, bytes + length);
    const auto first = std::lower_bound(fields.begin(), fields.end(), begin + 8 > 8 ? begin - 8 : 0,
                                        [](const OffsetField &field, std::uint64_t at) { return field.at < at; });
    for (auto field = first; field != fields.end() && field->at < begin + length; ++field) {
        put_field(*field, result.data(), begin, length);
    }
    return result;
}

std::string write_tail(int in, int out, const MarkPlan &plan)
{
    const auto buffer = std::make_unique<unsigned char[]>(buffer_size);
    const ArchiveLayout &layout = plan.layout;
    for (std::uint64_t at = layout.ends.directory_offset; at < layout.size;) {
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(layout.size - at, buffer_size));
        if (!read_all_at(in, buffer.get(), step, at)) {
            return read_failure(errno);
        }
        const std::vector<unsigned char> bytes = patched(buffer.get(), at, step, layout.moved);
        if (!write_all_at(out, bytes.data(), bytes.size(), at + block_header_size)) {
            return write_failure(errno);
        }
        at += step;
    }
    return {};
}

}  // namespace

std::string refuse_beginning(int fd, std::uint64_t size, const unsigned char *bytes, ssize_t count)
{
    const Start start = classify_start(fd, size, bytes, count);
    if (start.kind == StartKind::local_header) {
        const HeaderFacts facts = read_header_facts(bytes, count);
        if (!facts.has_signature || (facts.extra_end > count && count < static_cast<ssize_t>(archive_read_size))) {
            return "damaged: the first entry's header runs past the end of the file";
        }
        if (facts.extra_end + block_header_size > static_cast<long long>(archive_read_size)) {
            return "the first entry's extra field would end after byte 65,535 with the marker";
        }
        const std::string problem = first_extra_problem(bytes, facts);
        if (!problem.empty()) {
            return problem + "; a marker block added to it would not be found";
        }
        if ((read_le16(bytes + general_flags_offset) & encrypted_directory_flag) != 0) {
            return "its central directory is encrypted; marking cannot move the offsets in it";
        }
        return {};
    }
    if (start.kind == StartKind::after_stub) {
        return std::to_string(start.stub_length) +
               " bytes of other data (a script or a self-extracting stub, perhaps) stand before its first entry; "
               "marking would drop them";
    }
    return start.kind == StartKind::unknown ? "not a ZIP file: it does not begin with a ZIP local file header"
                                            : describe_start(start);
}

std::string plan_marking(int fd, std::uint64_t size, const unsigned char *bytes, ssize_t count, MarkPlan &plan)
{
    const HeaderFacts facts = read_header_facts(bytes, count);
    plan.header.assign(bytes, bytes + facts.extra_end);
    std::string reason = read_layout(fd, size, static_cast<std::uint64_t>(facts.extra_end), plan.layout);
    if (!reason.empty()) {
        return reason;
    }
    // What the result must hold as libzip reads it, read now, while only
    // the original exists: the entry at offset 0 with the marker block added.
    reason = entry_digests(fd, plan.layout.first_entry, plan.entry_digests);
    if (!reason.empty()) {
        return "damaged: libzip cannot read it: " + reason;
    }
    if (plan.entry_digests.size() <= plan.layout.first_entry) {
        return "damaged: libzip finds fewer entries in it than its central directory holds";
    }
    return {};
}

std::string copy_bytes(int in, int out, std::uint64_t from, std::uint64_t to, std::uint64_t length)
{
    bool in_kernel = true;
    const std::uint64_t end = from + length;
    std::uint64_t data = 0;
    std::uint64_t data_end = 0;
    for (std::uint64_t at = from; at < end && next_data(in, at, end, data, data_end); at = data_end) {
        std::string reason = copy_data(in, out, data, to + (data - from), data_end - data, in_kernel);
        if (!reason.empty()) {
            return reason;
        }
    }
    // A hole at the end of the stretch still counts towards the file's size.
    if (length > 0 && ftruncate(out, static_cast<off_t>(to + length)) != 0) {
        return write_failure(errno);
    }
    return {};
}

std::string write_marked(int in, int out, const MarkPlan &plan)
{
    const std::vector<unsigned char> header = marked_header(plan);
    if (!write_all_at(out, header.data(), header.size(), 0)) {
        return write_failure(errno);
    }
    const ArchiveLayout &layout = plan.layout;
    std::string reason = copy_bytes(in, out, layout.marker_at, layout.marker_at + block_header_size,
                                    layout.ends.directory_offset - layout.marker_at);
    return reason.empty() ? write_tail(in, out, plan) : reason;
}
