#include "archive_layout.h"

#include "check_archive.h"
#include "read_window.h"
#include "shown_name.h"
#include "system_calls.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

constexpr std::uint32_t end_record_signature = 0x06054B50;
constexpr std::uint32_t zip64_record_signature = 0x06064B50;
constexpr std::uint32_t locator_signature = 0x07064B50;
constexpr std::uint32_t directory_record_signature = 0x02014B50;
constexpr std::uint64_t end_record_size = 22;
constexpr std::uint64_t locator_size = 20;
constexpr std::uint64_t zip64_record_size = 56;
constexpr std::uint64_t directory_record_size = 46;
constexpr std::uint64_t largest_comment = 0xFFFF;
constexpr std::uint16_t zip64_block_id = 0x0001;
constexpr std::uint32_t in_zip64_32 = 0xFFFFFFFF;
constexpr std::uint16_t in_zip64_16 = 0xFFFF;
constexpr std::uint64_t marker_size = 4;

const std::string split_reason =
    "part of a split or multi-disk archive; join its segments first (zip -s 0 IN.zip --out OUT.zip)";

std::string failed_read(const char *what)
{
    return errno == 0 ? std::string("damaged: ") + what + " runs past the end of the file"
                      : system_failure("cannot read", errno);
}

// The name of the entry whose directory record is at record_at, printable
// in one line: control bytes escaped as in file names, a long one cut.
std::string entry_name(int fd, std::uint64_t record_at)
{
    constexpr std::size_t longest_shown = 200;
    unsigned char fixed[directory_record_size];
    if (!read_all_at(fd, fixed, sizeof fixed, record_at)) {
        return "?";
    }
    const std::size_t length = read_le16(fixed + 28);
    std::string name(std::min(length, longest_shown), '?');
    if (!read_all_at(fd, reinterpret_cast<unsigned char *>(name.data()), name.size(), record_at + sizeof fixed)) {
        return "?";
    }
    return shown(name) + (length > longest_shown ? "..." : "");
}

std::string shared_header_reason(int fd, std::uint64_t record_at)
{
    return "damaged: two central directory records point at the local header of entry " + entry_name(fd, record_at);
}

// Where the end records begin, which the central directory may not pass:
// the ZIP64 end record where there is one, else the end record.
std::uint64_t end_records_at(const EndRecords &ends)
{
    return ends.zip64 ? ends.zip64_record_at : ends.end_record_at;
}

OffsetField field_at(std::uint64_t at, unsigned width, std::uint64_t value)
{
    return {at, width, value, value + marker_size};
}

// Reads the ZIP64 end record the locator before the end record points at.
// Where none is there but one stands just before the locator, that one is
// taken, marked as displaced (the offsets of an archive behind a stub).
std::string read_zip64_records(int fd, EndRecords &ends)
{
    unsigned char locator[locator_size];
    if (!read_all_at(fd, locator, sizeof locator, ends.locator_at)) {
        return failed_read("the ZIP64 end locator");
    }
    ends.directory_segment = read_le32(locator + 4);
    ends.zip64_record_at = read_le64(locator + 8);
    ends.segments = read_le32(locator + 16);
    unsigned char record[zip64_record_size];
    const auto record_at = [&](std::uint64_t at) {
        return at + zip64_record_size <= ends.locator_at && read_all_at(fd, record, sizeof record, at) &&
               read_le32(record) == zip64_record_signature;
    };
    if (!record_at(ends.zip64_record_at)) {
        if (ends.locator_at < zip64_record_size || !record_at(ends.locator_at - zip64_record_size)) {
            return "damaged: the ZIP64 end record is not where its locator says";
        }
        ends.zip64_displaced = true;
        ends.zip64_record_at = ends.locator_at - zip64_record_size;
    }
    ends.segment = read_le32(record + 16);
    ends.directory_segment = read_le32(record + 20);
    ends.entries_here = read_le64(record + 24);
    ends.entries = read_le64(record + 32);
    ends.directory_size = read_le64(record + 40);
    ends.directory_offset = read_le64(record + 48);
    ends.zip64_directory_field = field_at(ends.zip64_record_at + 48, 8, ends.directory_offset);
    ends.locator_field = field_at(ends.locator_at + 8, 8, read_le64(locator + 8));
    return {};
}

// Whether the central directory ends where the end records begin, as it
// does in an archive that is whole and starts the file.
bool directory_in_place(const EndRecords &ends)
{
    const std::uint64_t records_end = end_records_at(ends);
    return !ends.zip64_displaced && ends.directory_size <= records_end &&
           ends.directory_offset == records_end - ends.directory_size;
}

// The end record at `at` (its 22 bytes in `record`) and the ZIP64 records
// its locator names. Bytes that only look like a locator (the end of the
// last directory record, say) are no locator where they point at no ZIP64
// end record and the end record is consistent on its own.
std::string read_end_record(int fd, const unsigned char *record, std::uint64_t at, EndRecords &ends)
{
    ends.end_record_at = at;
    ends.segment = read_le16(record + 4);
    ends.directory_segment = read_le16(record + 6);
    ends.entries_here = read_le16(record + 8);
    ends.entries = read_le16(record + 10);
    ends.directory_size = read_le32(record + 12);
    ends.directory_offset = read_le32(record + 16);
    ends.directory_offset_field = field_at(at + 16, 4, ends.directory_offset);
    unsigned char signature[4];
    if (at < locator_size || !read_all_at(fd, signature, 4, at - locator_size) ||
        read_le32(signature) != locator_signature) {
        return {};
    }
    EndRecords zip64 = ends;
    zip64.zip64 = true;
    zip64.locator_at = at - locator_size;
    std::string reason = read_zip64_records(fd, zip64);
    if (!reason.empty() && directory_in_place(ends)) {
        return {};
    }
    const std::uint64_t segment = ends.segment;
    ends = zip64;
    ends.segment = segment == in_zip64_16 ? ends.segment : (segment | ends.segment);
    return reason;
}

// The end record's own 32-bit directory offset after the insertion: where
// the ZIP64 record holds the offset, a field that fills up says so.
std::string plan_end_record_field(EndRecords &ends)
{
    OffsetField &field = ends.directory_offset_field;
    if (field.value == in_zip64_32 && ends.zip64) {
        field.moved = field.value;
        return {};
    }
    if (field.moved >= in_zip64_32) {
        if (!ends.zip64) {
            return "the central directory would start past 4 GiB, which its end record cannot hold without "
                   "ZIP64 records (rare); marking cannot move it";
        }
        field.moved = in_zip64_32;
    }
    return {};
}

// One central-directory record, as far as marking needs it.
struct DirectoryRecord {
    std::uint64_t at = 0;
    std::uint64_t length = 0;
    std::uint16_t flags = 0;
    std::uint64_t disk = 0;
    std::uint64_t compressed_size = 0;
    OffsetField offset;
    // The same offset again in a ZIP64 block that holds every field.
    bool has_twin = false;
    OffsetField twin;
    const unsigned char *name = nullptr;
    std::uint16_t name_length = 0;
};

// Reads a record's ZIP64 block: its fields stand in their fixed order, each
// present only where its 32-bit (or 16-bit) field is full; but a block of
// 24 or 28 bytes that is longer than that holds them all (some writers
// write the offset there beside the 32-bit one, and libzip reads it so).
std::string read_zip64_fields(const unsigned char *record, DirectoryRecord &parsed)
{
    const bool size_full = read_le32(record + 24) == in_zip64_32;
    const bool compressed_full = read_le32(record + 20) == in_zip64_32;
    const bool offset_full = parsed.offset.value == in_zip64_32;
    const bool disk_full = parsed.disk == in_zip64_16;
    const std::uint64_t needed =
        (size_full ? 8U : 0U) + (compressed_full ? 8U : 0U) + (offset_full ? 8U : 0U) + (disk_full ? 4U : 0U);
    const std::uint64_t extra_begin = directory_record_size + parsed.name_length;
    const std::uint64_t extra_end = extra_begin + read_le16(record + 30);
    for (std::uint64_t cursor = extra_begin; cursor + block_header_size <= extra_end;) {
        const std::uint64_t data = cursor + block_header_size;
        const std::uint64_t length = read_le16(record + cursor + 2);
        if (read_le16(record + cursor) != zip64_block_id || data + length > extra_end) {
            cursor = data + length;
            continue;
        }
        if (length < needed) {
            break;
        }
        const bool all = length > needed && (length == 24 || length == 28);
        std::uint64_t field = data + ((size_full || all) ? 8U : 0U);
        if (compressed_full) {
            parsed.compressed_size = read_le64(record + field);
        }
        field += (compressed_full || all) ? 8U : 0U;
        if (offset_full || all) {
            const OffsetField found = field_at(parsed.at + field, 8, read_le64(record + field));
            if (!offset_full && found.value != parsed.offset.value) {
                return "damaged: a central directory record holds two different offsets of its local header";
            }
            parsed.has_twin = !offset_full;
            (offset_full ? parsed.offset : parsed.twin) = found;
            field += 8;
        }
        if (disk_full) {
            parsed.disk = read_le32(record + field);
        }
        return {};
    }
    return needed == 0 ? std::string()
                       : "damaged: a central directory record's ZIP64 block lacks the fields it must have";
}

std::string read_directory_record(ReadWindow &window, std::uint64_t at, DirectoryRecord &parsed)
{
    const unsigned char *fixed = window.get(at, directory_record_size);
    if (fixed == nullptr) {
        return failed_read("the central directory");
    }
    if (read_le32(fixed) != directory_record_signature) {
        return "damaged: the central directory holds something that is not a directory record";
    }
    parsed.at = at;
    parsed.name_length = read_le16(fixed + 28);
    parsed.length = directory_record_size + parsed.name_length + read_le16(fixed + 30) + read_le16(fixed + 32);
    const unsigned char *record = window.get(at, parsed.length);
    if (record == nullptr) {
        return failed_read("the central directory");
    }
    parsed.flags = read_le16(record + 8);
    parsed.compressed_size = read_le32(record + 20);
    parsed.disk = read_le16(record + 34);
    parsed.offset = field_at(at + 42, 4, read_le32(record + 42));
    parsed.name = record + directory_record_size;
    return read_zip64_fields(record, parsed);
}

// The local header a record points at must be one, with the same name.
// `whole` receives its length with the extra field.
std::string check_local_header(int fd, const DirectoryRecord &record, const ArchiveLayout &layout, std::uint64_t &whole)
{
    const std::uint64_t at = record.offset.value;
    const std::uint64_t length = static_cast<std::uint64_t>(local_header_size) + record.name_length;
    const char *const mismatch = "damaged: a central directory record does not point at a local header of its name";
    if ((at > 0 && at < layout.marker_at) || at > layout.ends.directory_offset ||
        length > layout.ends.directory_offset - at) {
        return mismatch;
    }
    unsigned char header[local_header_size + 0xFFFF];
    if (!read_all_at(fd, header, static_cast<std::size_t>(length), at)) {
        return failed_read("a local header");
    }
    if (read_le32(header) != local_header_signature || read_le16(header + name_length_offset) != record.name_length ||
        std::memcmp(header + local_header_size, record.name, record.name_length) != 0) {
        return mismatch;
    }
    whole = length + read_le16(header + extra_length_offset);
    return {};
}

// An offset field that points past the insertion moves, where it has room.
std::string plan_offset(const OffsetField &field, ArchiveLayout &layout)
{
    if (field.width == 4 && field.moved >= in_zip64_32) {
        return "an entry would start past 4 GiB, which its directory record cannot hold without a ZIP64 block "
               "(rare); marking cannot move it";
    }
    layout.moved.push_back(field);
    return {};
}

// Plans the record that is number `index` in the directory.
std::string plan_record(int fd, const DirectoryRecord &record, std::uint64_t index, ArchiveLayout &layout,
                        bool &first_found)
{
    if ((record.flags & encrypted_directory_flag) != 0) {
        return encrypted_directory_reason;
    }
    if (record.disk != 0) {
        return split_reason;
    }
    std::uint64_t whole = 0;
    std::string reason = check_local_header(fd, record, layout, whole);
    if (!reason.empty()) {
        return reason;
    }
    const std::uint64_t at = record.offset.value;
    layout.local_headers.push_back(
        {at, std::min(whole, layout.ends.directory_offset - at), record.compressed_size, record.at});
    if (at == 0) {
        if (first_found) {
            return shared_header_reason(fd, record.at);
        }
        layout.first_entry = index;
        first_found = true;
        return {};
    }
    reason = plan_offset(record.offset, layout);
    if (reason.empty() && record.has_twin) {
        reason = plan_offset(record.twin, layout);
    }
    return reason;
}

// No two records share a local header, and no entry's data runs into the
// next header or the central directory (a size that overflowed, a join
// that failed): checked in file order.
std::string check_entries_apart(int fd, ArchiveLayout &layout)
{
    std::vector<LocalEntry> &entries = layout.local_headers;
    std::sort(entries.begin(), entries.end(),
              [](const LocalEntry &left, const LocalEntry &right) { return left.at < right.at; });
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const LocalEntry &entry = entries[index];
        const bool last = index + 1 == entries.size();
        const std::uint64_t bound = last ? layout.ends.directory_offset : entries[index + 1].at;
        if (!last && bound == entry.at) {
            return shared_header_reason(fd, entry.record_at);
        }
        const std::uint64_t data = entry.at + entry.length;
        if (data > bound || entry.data_size > bound - data) {
            return "damaged: entry " + entry_name(fd, entry.record_at) + "'s data runs into " +
                   (last ? "the central directory" : "the next entry");
        }
    }
    return {};
}

std::string walk_directory(int fd, ArchiveLayout &layout)
{
    const EndRecords &ends = layout.ends;
    const std::uint64_t end = ends.directory_offset + ends.directory_size;
    ReadWindow window(fd, end);
    std::uint64_t count = 0;
    bool first_found = false;
    // Room for every record at once, where the end record's count is one
    // that the directory's size can hold.
    if (ends.entries <= ends.directory_size / directory_record_size) {
        layout.moved.reserve(static_cast<std::size_t>(ends.entries) + 3);
        layout.local_headers.reserve(static_cast<std::size_t>(ends.entries));
    }
    for (std::uint64_t at = ends.directory_offset; at < end; ++count) {
        DirectoryRecord record;
        std::string reason = read_directory_record(window, at, record);
        if (reason.empty()) {
            reason = plan_record(fd, record, count, layout, first_found);
        }
        if (!reason.empty()) {
            return reason;
        }
        at += record.length;
    }
    // Without ZIP64 records, writers keep only the low 16 bits of the count.
    if (count != ends.entries && (ends.zip64 || (count & 0xFFFFU) != ends.entries)) {
        return "damaged: its end record and its central directory disagree on the number of entries";
    }
    if (!first_found) {
        return "damaged: no central directory record points at the entry at the start of the file";
    }
    return check_entries_apart(fd, layout);
}

}  // namespace

const char encrypted_directory_reason[] = "its central directory is encrypted; marking cannot move the offsets in it";

std::string find_end_records(int fd, std::uint64_t size, EndRecords &ends)
{
    if (size < end_record_size) {
        return "damaged: it has no end-of-central-directory record";
    }
    const std::uint64_t tail_length = std::min(size, end_record_size + largest_comment);
    const std::uint64_t tail_at = size - tail_length;
    const auto tail = std::make_unique<unsigned char[]>(static_cast<std::size_t>(tail_length));
    if (!read_all_at(fd, tail.get(), static_cast<std::size_t>(tail_length), tail_at)) {
        return failed_read("the end of the archive");
    }
    bool have_fallback = false;
    EndRecords fallback;
    std::string fallback_reason;
    for (std::uint64_t at = tail_length - end_record_size + 1; at-- > 0;) {
        const unsigned char *record = tail.get() + at;
        const std::uint64_t record_end = at + end_record_size + read_le16(record + 20);
        if (read_le32(record) != end_record_signature || record_end > tail_length) {
            continue;
        }
        EndRecords candidate;
        std::string reason = read_end_record(fd, record, tail_at + at, candidate);
        if (reason.empty() && directory_in_place(candidate)) {
            ends = candidate;
            return {};
        }
        if (!have_fallback && record_end == tail_length) {
            have_fallback = true;
            fallback = candidate;
            fallback_reason = std::move(reason);
        }
    }
    if (!have_fallback) {
        return "damaged: it has no end-of-central-directory record (cut short, perhaps)";
    }
    ends = fallback;
    return fallback_reason;
}

std::string read_layout(int fd, std::uint64_t size, std::uint64_t marker_at, ArchiveLayout &layout)
{
    layout.size = size;
    layout.marker_at = marker_at;
    EndRecords &ends = layout.ends;
    std::string reason = find_end_records(fd, size, ends);
    if (!reason.empty()) {
        return reason;
    }
    if (ends.segment != 0 || ends.directory_segment != 0 || ends.segments != 1) {
        return split_reason;
    }
    if (ends.entries_here != ends.entries) {
        return "damaged: its end record's entry counts disagree";
    }
    if (ends.zip64_displaced) {
        return "damaged: the ZIP64 end record is not where its locator says";
    }
    const std::uint64_t records_end = end_records_at(ends);
    if (ends.directory_offset < marker_at || ends.directory_size > records_end ||
        ends.directory_offset > records_end - ends.directory_size) {
        return "damaged: its central directory is not where its end record says";
    }
    reason = walk_directory(fd, layout);
    if (reason.empty()) {
        reason = plan_end_record_field(ends);
    }
    if (!reason.empty()) {
        return reason;
    }
    if (ends.zip64) {
        layout.moved.push_back(ends.zip64_directory_field);
        layout.moved.push_back(ends.locator_field);
    }
    if (ends.directory_offset_field.moved != ends.directory_offset_field.value) {
        layout.moved.push_back(ends.directory_offset_field);
    }
    return {};
}

long long archive_start(int fd, std::uint64_t size)
{
    EndRecords ends;
    if (!find_end_records(fd, size, ends).empty() || ends.entries == 0) {
        return -1;
    }
    const std::uint64_t records_end = end_records_at(ends);
    if (ends.directory_size > records_end) {
        return -1;
    }
    // Where the directory really stands, against where the end record says:
    // a stub put in front without adjusting the offsets shifts them all.
    const std::uint64_t directory_at = records_end - ends.directory_size;
    if (ends.directory_offset > directory_at) {
        return -1;
    }
    ReadWindow window(fd, records_end);
    DirectoryRecord record;
    if (!read_directory_record(window, directory_at, record).empty()) {
        return -1;
    }
    const std::uint64_t start = record.offset.value + (directory_at - ends.directory_offset);
    unsigned char signature[4];
    if (start >= size || !read_all_at(fd, signature, 4, start) || read_le32(signature) != local_header_signature) {
        return -1;
    }
    return static_cast<long long>(start);
}

void put_field(const OffsetField &field, unsigned char *bytes, std::uint64_t begin, std::uint64_t length)
{
    for (unsigned byte = 0; byte < field.width; ++byte) {
        const std::uint64_t at = field.at + byte;
        if (at >= begin && at < begin + length) {
            bytes[at - begin] = static_cast<unsigned char>(field.moved >> (8U * byte));
        }
    }
}
