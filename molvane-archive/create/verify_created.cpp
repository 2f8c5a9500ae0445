// Fields are read here by their offsets in the format, not through the
// writer's code, so that a fault in the one is not repeated by the other;
// the end records and the directory's bytes come through the tool's own
// reader, as every command's do.
#include "create/verify_created.h"

#include "base/caught.h"
#include "base/shown_name.h"
#include "base/system_calls.h"
#include "zip/read_window.h"
#include "zip/zip_format.h"
#include "zip/zip_reader.h"

#include <algorithm>
#include <array>
#include <memory>
#include <system_error>
#include <thread>

namespace {

// The fields from "version needed" to the CRC-32, the same in both headers.
constexpr std::size_t common_fields_length = 14;
using CommonFields = std::array<unsigned char, common_fields_length>;

// An archive smaller than this is read back on one thread: starting more
// would cost more than they save.
constexpr std::uint64_t split_from = std::uint64_t{8} << 20U;

// The end records as the tool's reader finds them, and as the writer
// wrote them: the last bytes of the file, with no comment, the directory
// right before them and nothing before the archive.
std::string read_end_records(int fd, std::uint64_t size, EndRecords &ends)
{
    std::string reason = find_end_records(fd, size, ends);
    if (!reason.empty()) {
        return reason;
    }
    if (ends.end_record_at + end_record_size != size || ends.comment_length != 0 || ends.displacement != 0 ||
        ends.directory_offset + ends.directory_size != ends.records_at()) {
        return "its end records do not describe its central directory";
    }
    return {};
}

// The values a ZIP64 block gives for the fields that hold the mark, in
// the format's order.
bool take_zip64(const unsigned char *extra, std::size_t length, std::uint64_t *fields[], std::size_t count)
{
    for (std::size_t at = 0; at + 4 <= length;) {
        const std::uint16_t id = read_le16(extra + at);
        const std::size_t size = read_le16(extra + at + 2);
        if (at + 4 + size > length) {
            return false;
        }
        if (id == zip64_block_id) {
            std::size_t used = 0;
            for (std::size_t field = 0; field < count; ++field) {
                if (*fields[field] != in_zip64_32) {
                    continue;
                }
                if (used + 8 > size) {
                    return false;
                }
                *fields[field] = read_le64(extra + at + 4 + used);
                used += 8;
            }
            return used == size;
        }
        at += 4 + size;
    }
    for (std::size_t field = 0; field < count; ++field) {
        if (*fields[field] == in_zip64_32) {
            return false;
        }
    }
    return true;
}

bool has_marker(const unsigned char *extra, std::size_t length)
{
    for (std::size_t at = 0; at + 4 <= length; at += 4 + std::size_t{read_le16(extra + at + 2)}) {
        if (read_le16(extra + at) == marker_header_id) {
            return true;
        }
    }
    return false;
}

// The fields from "version needed" to the CRC, the same in both headers.
bool same_common(const unsigned char *central, const unsigned char *local_version)
{
    return std::equal(central, central + common_fields_length, local_version);
}

// The local headers, read front to back: where the entries are small, many
// headers come in one read of a window; the header of an entry too big for
// the window to reach the next is read by itself.
class LocalHeaders {
public:
    LocalHeaders(int fd, std::uint64_t limit) : fd_(fd), window_(fd, limit), limit_(limit) {}

    // The bytes [at, at + length), or null; `next`: where the next header
    // begins.
    const unsigned char *get(std::uint64_t at, std::size_t length, std::uint64_t next)
    {
        if (next - at < ReadWindow::size / 2) {
            return window_.get(at, length);
        }
        if (at > limit_ || length > limit_ - at) {
            return nullptr;
        }
        own_.resize(length);
        return read_all_at(fd_, own_.data(), length, at) ? own_.data() : nullptr;
    }

private:
    int fd_;
    ReadWindow window_;
    std::uint64_t limit_;
    ByteString own_;
};

std::string check_local(LocalHeaders &headers, const unsigned char *common, const EntryRecord &entry, bool first,
                        std::uint64_t next_offset)
{
    const unsigned char *header = headers.get(entry.offset, local_header_size, next_offset);
    if (header == nullptr || read_le32(header) != local_header_signature) {
        return "no local header where its record points";
    }
    const std::size_t name_length = read_le16(header + name_length_offset);
    const std::size_t extra_length = read_le16(header + extra_length_offset);
    const std::size_t header_length = static_cast<std::size_t>(local_header_size) + name_length + extra_length;
    header = headers.get(entry.offset, header_length, next_offset);
    if (header == nullptr) {
        return "its local header is cut short";
    }
    const std::string rest(reinterpret_cast<const char *>(header) + local_header_size, name_length + extra_length);
    const auto *extra = reinterpret_cast<const unsigned char *>(rest.data()) + name_length;
    std::uint64_t compressed = read_le32(header + local_field::compressed_size);
    std::uint64_t size = read_le32(header + local_field::size);
    const bool zip64 = compressed == in_zip64_32 && size == in_zip64_32;
    std::uint64_t *fields[] = {&size, &compressed};
    if (!same_common(common, header + local_field::version) || rest.compare(0, name_length, entry.name) != 0 ||
        (zip64 && !take_zip64(extra, extra_length, fields, 2)) || compressed != entry.compressed_size ||
        size != entry.size || has_marker(extra, extra_length) != first) {
        return "its local header and directory record differ";
    }
    if (entry.offset + local_header_size + rest.size() + compressed != next_offset) {
        return "its data does not end where the next entry begins";
    }
    return {};
}

// The ZIP64 block's length that the record's values call for: one 64-bit
// field for each that a 32-bit one cannot hold.
std::size_t zip64_extra_length(const EntryRecord &entry)
{
    std::size_t fields = 0;
    for (const std::uint64_t value : {entry.size, entry.compressed_size, entry.offset}) {
        fields += value > largest_plain_32 ? 1U : 0U;
    }
    return fields == 0 ? 0 : block_header_size + 8 * fields;
}

// Checks the record at `at` and its entry's local header; moves `at` past
// the record.
std::string check_record(ReadWindow &directory, std::uint64_t &at, const EntryRecord &entry, DosTime time,
                         CommonFields &common)
{
    DirectoryRecord record;
    const std::string unread = read_directory_record(directory, at, record);
    if (record.name == nullptr) {
        return "a directory record is missing";
    }
    at += record.length;
    const std::string name(reinterpret_cast<const char *>(record.name), record.name_length);
    const unsigned char *fixed = record.bytes;
    if (!unread.empty() || name != entry.name ||
        read_le16(fixed + directory_field::extra_length) != zip64_extra_length(entry) ||
        read_le16(fixed + directory_field::method) != entry.method ||
        read_le16(fixed + directory_field::time) != time.time ||
        read_le16(fixed + directory_field::date) != time.date || read_le32(fixed + directory_field::crc) != entry.crc ||
        record.compressed_size != entry.compressed_size || record.size != entry.size ||
        record.offset.value != entry.offset ||
        read_le32(fixed + directory_field::external_attributes) >> 16U != entry.unix_mode ||
        read_le16(fixed + directory_field::comment_length) != 0) {
        return "the directory record of " + shown(name) + " is not what was written";
    }
    std::copy(fixed + directory_field::version, fixed + directory_field::version + common_fields_length,
              common.begin());
    return {};
}

// The first entry of each of `parts` stretches, and the end.
std::size_t stretch_begin(std::size_t entries, std::size_t parts, std::size_t part)
{
    return entries * part / parts;
}

// Where the directory record of each stretch's first entry was to be put:
// a stretch of records can then be checked from where it begins. (Where a
// record is not where it was to be, a record before it differs from what
// was written, and the stretch that holds that one says so first.)
std::vector<std::uint64_t> stretch_offsets(const std::vector<EntryRecord> &expected, std::uint64_t directory_offset,
                                           std::size_t parts)
{
    std::vector<std::uint64_t> offsets;
    std::uint64_t at = directory_offset;
    std::size_t index = 0;
    for (std::size_t part = 0; part < parts; ++part) {
        for (; index < stretch_begin(expected.size(), parts, part); ++index) {
            at += directory_record_size + expected[index].name.size() + zip64_extra_length(expected[index]);
        }
        offsets.push_back(at);
    }
    return offsets;
}

// Checks the directory records of entries [begin, end) and then their local
// headers, each against its record. Returns empty, or why the first that
// fails does.
std::string check_stretch(int fd, const EndRecords &ends, const std::vector<EntryRecord> &expected, std::uint64_t at,
                          DosTime time, std::size_t begin, std::size_t end)
{
    try {
        ReadWindow directory(fd, ends.records_at());
        std::vector<CommonFields> common(end - begin);
        for (std::size_t index = begin; index < end; ++index) {
            std::string reason = check_record(directory, at, expected[index], time, common[index - begin]);
            if (!reason.empty()) {
                return reason;
            }
        }
        if (end == expected.size() && at != ends.records_at()) {
            return "its central directory holds more than its records";
        }
        LocalHeaders headers(fd, ends.directory_offset);
        for (std::size_t index = begin; index < end; ++index) {
            const std::uint64_t next = index + 1 < expected.size() ? expected[index + 1].offset : ends.directory_offset;
            std::string reason = check_local(headers, common[index - begin].data(), expected[index], index == 0, next);
            if (!reason.empty()) {
                return "the entry " + shown(expected[index].name) + ": " + reason;
            }
        }
        return {};
    } catch (...) {
        return "cannot read it back: " + caught_reason(std::current_exception());
    }
}

// The records and headers lie all through the archive: where it is big,
// threads take a stretch of entries each, so that reading it back is not
// one thread's work at the end of the run. The first entry that fails is
// reported, whichever thread found it, as one thread reading it all would.
std::string check_entries(int fd, const EndRecords &ends, const std::vector<EntryRecord> &expected, DosTime time,
                          unsigned jobs)
{
    const std::size_t entries = expected.size();
    const std::size_t parts =
        ends.records_at() < split_from ? 1 : std::max<std::size_t>(1, std::min<std::size_t>(jobs, entries));
    const std::vector<std::uint64_t> offsets = stretch_offsets(expected, ends.directory_offset, parts);
    std::vector<std::string> found(parts);  // in the stretches' order
    std::vector<std::thread> threads;
    const auto stretch = [&](std::size_t part) {
        found[part] = check_stretch(fd, ends, expected, offsets[part], time, stretch_begin(entries, parts, part),
                                    stretch_begin(entries, parts, part + 1));
    };
    try {
        for (std::size_t part = 1; part < parts; ++part) {
            threads.emplace_back(stretch, part);
        }
    } catch (const std::system_error &) {
        // Fewer threads: the stretches not started are checked here.
        for (std::size_t part = threads.size() + 1; part < parts; ++part) {
            stretch(part);
        }
    }
    stretch(0);
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (const std::string &reason : found) {
        if (!reason.empty()) {
            return reason;
        }
    }
    return {};
}

}  // namespace

std::string verify_created(int fd, std::uint64_t size, const std::vector<EntryRecord> &expected, DosTime time,
                           unsigned jobs)
{
    std::string reason;
    auto beginning = std::make_unique<unsigned char[]>(archive_read_size);
    const ssize_t count = pread(fd, beginning.get(), archive_read_size, 0);
    if (check_archive_bytes(beginning.get(), count) != nullptr) {
        reason = "the runner would not take it";
    }
    EndRecords ends;
    if (reason.empty()) {
        reason = read_end_records(fd, size, ends);
    }
    if (reason.empty() && ends.entries != expected.size()) {
        reason = "its end records do not describe its central directory";
    }
    if (reason.empty()) {
        reason = check_entries(fd, ends, expected, time, jobs);
    }
    return reason.empty() ? reason : "the archive written, read back, is wrong: " + reason;
}
