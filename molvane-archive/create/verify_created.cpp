// Fields are read here by their offsets in the format, not through the
// writer's code, so that a fault in the one is not repeated by the other;
// the end records and the directory's bytes come through the tool's own
// reader, as every command's do.
#include "create/verify_created.h"

#include "base/shown_name.h"
#include "base/system_calls.h"
#include "zip/read_window.h"
#include "zip/zip_format.h"
#include "zip/zip_reader.h"

#include <memory>

namespace {

// The fields from "version needed" to the CRC-32, the same in both headers.
constexpr std::size_t common_fields_length = 14;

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
bool same_common(const unsigned char *central_version, const unsigned char *local_version)
{
    return std::equal(central_version, central_version + common_fields_length, local_version);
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

std::string check_local(LocalHeaders &headers, const unsigned char *central, const EntryRecord &entry, bool first,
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
    if (!same_common(central + directory_field::version, header + local_field::version) ||
        rest.compare(0, name_length, entry.name) != 0 || (zip64 && !take_zip64(extra, extra_length, fields, 2)) ||
        compressed != entry.compressed_size || size != entry.size || has_marker(extra, extra_length) != first) {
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
std::string check_record(ReadWindow &directory, std::uint64_t &at, LocalHeaders &headers, const EntryRecord &entry,
                         DosTime time, bool first, std::uint64_t next_offset)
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
    const std::string reason = check_local(headers, fixed, entry, first, next_offset);
    return reason.empty() ? reason : "the entry " + shown(name) + ": " + reason;
}

}  // namespace

std::string verify_created(int fd, std::uint64_t size, const std::vector<EntryRecord> &expected, DosTime time)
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
    ReadWindow directory(fd, ends.records_at());
    LocalHeaders headers(fd, ends.directory_offset);
    std::uint64_t at = ends.directory_offset;
    for (std::size_t index = 0; reason.empty() && index < expected.size(); ++index) {
        const std::uint64_t next = index + 1 < expected.size() ? expected[index + 1].offset : ends.directory_offset;
        reason = check_record(directory, at, headers, expected[index], time, index == 0, next);
    }
    if (reason.empty() && at != ends.records_at()) {
        reason = "its central directory holds more than its records";
    }
    return reason.empty() ? reason : "the archive written, read back, is wrong: " + reason;
}
