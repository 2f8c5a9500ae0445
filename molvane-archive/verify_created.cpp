// Fields are read here by their offsets in the format, not through the
// writer's code, so that a fault in the one is not repeated by the other;
// the end records and the directory's bytes come through the tool's own
// reader, as every command's do.
#include "verify_created.h"

#include "check_archive.h"
#include "read_window.h"
#include "system_calls.h"
#include "zip_reader.h"

#include <memory>

namespace {

constexpr std::uint64_t end_size = 22;
constexpr std::size_t central_size = 46;
constexpr std::uint32_t full32 = 0xFFFFFFFF;

// The central directory read front to back, record by record, through the
// tool's own read window.
class DirectoryCursor {
public:
    DirectoryCursor(int fd, std::uint64_t start, std::uint64_t end) : window_(fd, end), next_(start), end_(end) {}

    // The next `length` bytes, or null where the directory ends first or
    // cannot be read.
    const unsigned char *take(std::size_t length)
    {
        const unsigned char *bytes = length <= ReadWindow::size ? window_.get(next_, length) : nullptr;
        next_ += bytes != nullptr ? length : 0;
        return bytes;
    }

    bool at_end() const { return next_ == end_; }

private:
    ReadWindow window_;
    std::uint64_t next_;
    std::uint64_t end_;
};

// The end records as the tool's reader finds them, and as the writer
// wrote them: the last bytes of the file, with no comment, the directory
// right before them and nothing before the archive.
std::string read_end_records(int fd, std::uint64_t size, EndRecords &ends)
{
    std::string reason = find_end_records(fd, size, ends);
    if (!reason.empty()) {
        return reason;
    }
    if (ends.end_record_at + end_size != size || ends.comment_length != 0 || ends.displacement != 0 ||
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
        if (id == 0x0001) {
            std::size_t used = 0;
            for (std::size_t field = 0; field < count; ++field) {
                if (*fields[field] != full32) {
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
        if (*fields[field] == full32) {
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
    return std::equal(central_version, central_version + 14, local_version);
}

std::string check_local(int fd, const unsigned char *central, const EntryRecord &entry, bool first,
                        std::uint64_t next_offset)
{
    // One read of the header as long as the record says it should be; a
    // header of another length is read again.
    std::string bytes(static_cast<std::size_t>(local_header_size) + entry.name.size() + 24, '\0');
    auto *header = reinterpret_cast<unsigned char *>(bytes.data());
    const ssize_t got = pread(fd, header, bytes.size(), static_cast<off_t>(entry.offset));
    if (got < local_header_size || read_le32(header) != local_header_signature) {
        return "no local header where its record points";
    }
    const std::size_t name_length = read_le16(header + name_length_offset);
    const std::size_t extra_length = read_le16(header + extra_length_offset);
    const std::size_t header_length = static_cast<std::size_t>(local_header_size) + name_length + extra_length;
    if (header_length > static_cast<std::size_t>(got)) {
        bytes.resize(header_length);
        header = reinterpret_cast<unsigned char *>(bytes.data());
        if (!read_all_at(fd, header, header_length, entry.offset)) {
            return "its local header is cut short";
        }
    }
    const std::string rest = bytes.substr(static_cast<std::size_t>(local_header_size), name_length + extra_length);
    const auto *extra = reinterpret_cast<const unsigned char *>(rest.data()) + name_length;
    std::uint64_t compressed = read_le32(header + 18);
    std::uint64_t size = read_le32(header + 22);
    const bool zip64 = compressed == full32 && size == full32;
    std::uint64_t *fields[] = {&size, &compressed};
    if (!same_common(central + 6, header + 4) || rest.compare(0, name_length, entry.name) != 0 ||
        (zip64 && !take_zip64(extra, extra_length, fields, 2)) || compressed != entry.compressed_size ||
        size != entry.size || has_marker(extra, extra_length) != first) {
        return "its local header and directory record differ";
    }
    if (entry.offset + local_header_size + rest.size() + compressed != next_offset) {
        return "its data does not end where the next entry begins";
    }
    return {};
}

std::string check_record(DirectoryCursor &window, int fd, const EntryRecord &entry, DosTime time, bool first,
                         std::uint64_t next_offset)
{
    const unsigned char *central = window.take(central_size);
    if (central == nullptr || read_le32(central) != directory_record_signature) {
        return "a directory record is missing";
    }
    const std::size_t name_length = read_le16(central + 28);
    const std::size_t extra_length = read_le16(central + 30);
    const std::size_t comment_length = read_le16(central + 32);
    unsigned char fixed[central_size];
    std::copy(central, central + central_size, fixed);
    const unsigned char *rest = window.take(name_length + extra_length + comment_length);
    if (rest == nullptr) {
        return "a directory record is cut short";
    }
    std::uint64_t size = read_le32(fixed + 24);
    std::uint64_t compressed = read_le32(fixed + 20);
    std::uint64_t offset = read_le32(fixed + 42);
    std::uint64_t *fields[] = {&size, &compressed, &offset};
    const std::string name(reinterpret_cast<const char *>(rest), name_length);
    if (name != entry.name || !take_zip64(rest + name_length, extra_length, fields, 3) ||
        read_le16(fixed + 10) != entry.method || read_le16(fixed + 12) != time.time ||
        read_le16(fixed + 14) != time.date || read_le32(fixed + 16) != entry.crc ||
        compressed != entry.compressed_size || size != entry.size || offset != entry.offset ||
        read_le32(fixed + 38) >> 16U != entry.unix_mode || comment_length != 0) {
        return "the directory record of " + name + " is not what was written";
    }
    const std::string reason = check_local(fd, fixed, entry, first, next_offset);
    return reason.empty() ? reason : "the entry " + name + ": " + reason;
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
    DirectoryCursor window(fd, ends.directory_offset, ends.records_at());
    for (std::size_t index = 0; reason.empty() && index < expected.size(); ++index) {
        const std::uint64_t next = index + 1 < expected.size() ? expected[index + 1].offset : ends.directory_offset;
        reason = check_record(window, fd, expected[index], time, index == 0, next);
    }
    if (reason.empty() && !window.at_end()) {
        reason = "its central directory holds more than its records";
    }
    return reason.empty() ? reason : "the archive written, read back, is wrong: " + reason;
}
