#include "read_back.h"

#include "archive_layout.h"
#include "check_archive.h"
#include "read_window.h"
#include "system_calls.h"
#include "zip_source.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <zip.h>

namespace {

constexpr std::size_t buffer_size = 1U << 20U;
constexpr std::uint64_t marker_size = 4;
constexpr std::uint64_t directory_record_size = 46;
// How far past the insertion every byte is compared, the entries' data too:
// the rest of the runner's read, and more.
constexpr std::uint64_t compared_after_marker = 1U << 16U;
constexpr std::uint32_t in_zip64_32 = 0xFFFFFFFF;
constexpr std::uint16_t in_zip64_16 = 0xFFFF;

// What libzip reads of an entry, all of which marking must keep.
struct EntryRecord {
    std::string name;  // as stored, undecoded
    zip_uint32_t crc = 0;
    zip_uint64_t size = 0;
    zip_uint64_t compressed_size = 0;
    zip_int32_t method = 0;
    zip_uint16_t encryption = 0;
    time_t modified = 0;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    std::string comment;
    std::string central_extra;  // every block: ID, size, data
    std::string local_extra;
};

struct ArchiveCloser {
    void operator()(zip_t *archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

// libzip over the held descriptor, read-only, at 64-bit offsets.
Archive open_archive(int fd, std::string &reason)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_t *archive = nullptr;
    zip_source_t *source = descriptor_source(fd, &error);
    if (source != nullptr) {
        archive = zip_open_from_source(source, ZIP_RDONLY, &error);
        if (archive == nullptr) {
            zip_source_free(source);
        }
    }
    if (archive == nullptr) {
        reason = zip_error_strerror(&error);
    }
    zip_error_fini(&error);
    return Archive(archive);
}

std::string extra_blocks(zip_t *archive, zip_uint64_t index, zip_flags_t where)
{
    std::string blocks;
    const zip_int16_t count = zip_file_extra_fields_count(archive, index, where);
    for (zip_int16_t at = 0; at < count; ++at) {
        zip_uint16_t id = 0;
        zip_uint16_t length = 0;
        const zip_uint8_t *data =
            zip_file_extra_field_get(archive, index, static_cast<zip_uint16_t>(at), &id, &length, where);
        const unsigned char head[block_header_size] = {
            static_cast<unsigned char>(id), static_cast<unsigned char>(id >> 8U), static_cast<unsigned char>(length),
            static_cast<unsigned char>(length >> 8U)};
        blocks.append(reinterpret_cast<const char *>(head), sizeof head);
        if (data != nullptr) {
            blocks.append(reinterpret_cast<const char *>(data), length);
        }
    }
    return count < 0 ? std::string("unreadable") : blocks;
}

std::string record_entry(zip_t *archive, zip_uint64_t index, EntryRecord &entry)
{
    zip_stat_t stat;
    const char *name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    zip_uint32_t comment_length = 0;
    const char *comment = zip_file_get_comment(archive, index, &comment_length, ZIP_FL_ENC_RAW);
    if (name == nullptr || zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &stat) != 0 ||
        zip_file_get_external_attributes(archive, index, 0, &entry.system, &entry.attributes) != 0) {
        return "cannot read entry " + std::to_string(index) + ": " + zip_error_strerror(zip_get_error(archive));
    }
    entry.name = name;
    entry.crc = stat.crc;
    entry.size = stat.size;
    entry.compressed_size = stat.comp_size;
    entry.method = static_cast<zip_int32_t>(stat.comp_method);
    entry.encryption = stat.encryption_method;
    entry.modified = stat.mtime;
    entry.comment = comment != nullptr ? std::string(comment, comment_length) : std::string();
    entry.central_extra = extra_blocks(archive, index, ZIP_FL_CENTRAL);
    entry.local_extra = extra_blocks(archive, index, ZIP_FL_LOCAL);
    return {};
}

std::string verify_beginning(int out)
{
    const auto beginning = std::make_unique<unsigned char[]>(archive_read_size);
    const ssize_t count = pread(out, beginning.get(), archive_read_size, 0);
    if (count < 0) {
        return system_failure("cannot read the marked archive back", errno);
    }
    if (check_archive_bytes(beginning.get(), count) != nullptr) {
        return "the marked archive does not pass the runner's check";
    }
    return {};
}

// A digest of everything libzip reads of an entry (FNV-1a over its fields):
// the two sides are read one after the other, so that memory holds one
// libzip directory and eight bytes an entry, however many entries there are.
std::uint64_t digest(const EntryRecord &entry)
{
    std::uint64_t hash = 0xCBF29CE484222325U;
    auto mix = [&hash](const void *data, std::size_t length) {
        const auto *bytes = static_cast<const unsigned char *>(data);
        for (std::size_t at = 0; at < length; ++at) {
            hash = (hash ^ bytes[at]) * 0x100000001B3U;
        }
        const std::uint64_t end = length;
        for (unsigned shift = 0; shift < 64; shift += 8) {
            hash = (hash ^ ((end >> shift) & 0xFFU)) * 0x100000001B3U;
        }
    };
    const std::uint64_t numbers[] = {entry.crc,
                                     entry.size,
                                     entry.compressed_size,
                                     static_cast<std::uint64_t>(entry.method),
                                     entry.encryption,
                                     static_cast<std::uint64_t>(entry.modified),
                                     entry.system,
                                     entry.attributes};
    mix(numbers, sizeof numbers);
    for (const std::string *text : {&entry.name, &entry.comment, &entry.central_extra, &entry.local_extra}) {
        mix(text->data(), text->size());
    }
    return hash;
}

std::string differs()
{
    return "the marked archive differs from the exact edit of the original";
}

// For a read of the result, or of the original beside it, that failed:
// the system's error, or a file that ended too soon for the edit.
std::string read_back_failure(int error)
{
    return error == 0 ? differs() : system_failure("cannot read the marked archive back", error);
}

// An offset field of the result: where it stands there, its width, and the
// value that the original holds in its place.
struct Field {
    std::uint64_t at = 0;
    unsigned width = 4;
    std::uint64_t original = 0;
};

// What the read-back finds in the result, by its own reading of it.
struct Reading {
    std::uint64_t size = 0;       // of the result
    std::uint64_t marker_at = 0;  // where its marker block stands
    std::vector<Field> fields;
    // Each entry's local header and data, as the result's directory says.
    struct Entry {
        std::uint64_t header = 0;
        std::uint64_t data = 0;
        std::uint64_t data_end = 0;
        bool operator<(const Entry &other) const { return header < other.header; }
    };
    std::vector<Entry> entries;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> skipped;  // entries' data, [begin, end), in file order

    // Where an offset of the result pointed in the original: four bytes
    // earlier past the marker; a 32-bit field that defers to a ZIP64 block
    // stays as it is.
    std::uint64_t moved_back(std::uint64_t value, unsigned width) const
    {
        if (width == 4 && value == in_zip64_32) {
            return value;
        }
        return value >= marker_at + marker_size ? value - marker_size : value;
    }

    void add(std::uint64_t at, unsigned width, std::uint64_t value)
    {
        fields.push_back({at, width, moved_back(value, width)});
    }
};

// The result's first local header, with the marker block taken from the
// end of its extra field, is the original's.
std::string read_first_header(int in, int out, Reading &reading)
{
    unsigned char fixed[local_header_size];
    if (!read_all_at(out, fixed, sizeof fixed, 0)) {
        return read_back_failure(errno);
    }
    const unsigned extra_length = read_le16(fixed + extra_length_offset);
    if (extra_length < block_header_size) {
        return differs();
    }
    const std::uint64_t extra_end =
        static_cast<std::uint64_t>(local_header_size) + read_le16(fixed + name_length_offset) + extra_length;
    reading.marker_at = extra_end - block_header_size;
    // Both within the first 65,535 bytes and four: a 16-bit name and extra length.
    std::vector<unsigned char> written(static_cast<std::size_t>(extra_end));
    std::vector<unsigned char> original(static_cast<std::size_t>(reading.marker_at));
    if (!read_all_at(out, written.data(), written.size(), 0) || !read_all_at(in, original.data(), original.size(), 0)) {
        return read_back_failure(errno);
    }
    if (std::memcmp(written.data() + reading.marker_at, marker_block_bytes, block_header_size) != 0) {
        return differs();
    }
    written[extra_length_offset] = static_cast<unsigned char>(extra_length - block_header_size);
    written[extra_length_offset + 1] = static_cast<unsigned char>((extra_length - block_header_size) >> 8U);
    return std::equal(original.begin(), original.end(), written.begin()) ? std::string() : differs();
}

// A record's ZIP64 block, read by the format: the uncompressed size, the
// compressed size and the offset (8 bytes each), in that order, each only
// where its 32-bit field holds 0xFFFFFFFF; all three where a block of 24
// or 28 bytes holds more than those.
void read_zip64_block(const unsigned char *record, std::uint64_t record_at, Reading &reading, std::uint64_t &compressed,
                      std::uint64_t &local)
{
    const bool full[] = {read_le32(record + 24) == in_zip64_32, read_le32(record + 20) == in_zip64_32,
                         read_le32(record + 42) == in_zip64_32};
    const std::uint64_t needed = (full[0] ? 8U : 0U) + (full[1] ? 8U : 0U) + (full[2] ? 8U : 0U) +
                                 (read_le16(record + 34) == in_zip64_16 ? 4U : 0U);
    const std::uint64_t extra = directory_record_size + read_le16(record + 28);
    const std::uint64_t extra_end = extra + read_le16(record + 30);
    for (std::uint64_t block = extra; block + block_header_size <= extra_end;) {
        const std::uint64_t size = read_le16(record + block + 2);
        const std::uint64_t data = block + block_header_size;
        if (read_le16(record + block) != 1 || data + size > extra_end) {
            block = data + size;
            continue;
        }
        const bool all = size > needed && (size == 24 || size == 28);
        std::uint64_t field = data;
        for (unsigned index = 0; index < 3 && field + 8 <= data + size; ++index) {
            if (!full[index] && !all) {
                continue;
            }
            const std::uint64_t value = read_le64(record + field);
            compressed = index == 1 && full[1] ? value : compressed;
            if (index == 2) {
                reading.add(record_at + field, 8, value);
                local = full[2] ? value : local;
            }
            field += 8;
        }
        return;
    }
}

// Walks the result's own central directory: every offset field in it, and
// where each entry's local header stands and its data ends.
std::string read_directory(int out, const EndRecords &ends, Reading &reading)
{
    if (ends.directory_size > reading.size || ends.directory_offset > reading.size - ends.directory_size) {
        return differs();
    }
    const std::uint64_t end = ends.directory_offset + ends.directory_size;
    ReadWindow window(out, end);
    // The local headers, in the directory's order, which is mostly the
    // file's: one read serves many.
    ReadWindow headers(out, reading.size);
    for (std::uint64_t at = ends.directory_offset; at < end;) {
        const unsigned char *fixed = window.get(at, directory_record_size);
        if (fixed == nullptr) {
            return read_back_failure(errno);
        }
        if (read_le32(fixed) != 0x02014B50) {
            return differs();
        }
        const std::uint64_t length =
            directory_record_size + read_le16(fixed + 28) + read_le16(fixed + 30) + read_le16(fixed + 32);
        const unsigned char *record = window.get(at, length);
        if (record == nullptr) {
            return read_back_failure(errno);
        }
        std::uint64_t local = read_le32(record + 42);
        std::uint64_t compressed = read_le32(record + 20);
        reading.add(at + 42, 4, local);
        read_zip64_block(record, at, reading, compressed, local);
        const unsigned char *header = headers.get(local, local_header_size);
        if (header == nullptr) {
            return read_back_failure(errno);
        }
        const std::uint64_t data = local + local_header_size + read_le16(header + name_length_offset) +
                                   read_le16(header + extra_length_offset);
        reading.entries.push_back(
            {local, data, data + std::min(compressed, reading.size - std::min(reading.size, data))});
        at += length;
    }
    return {};
}

// The end records' offsets. The edit fills the end record's 32-bit
// directory offset where the offset would pass 4 GiB beside a ZIP64
// record: the original held either the same or its value there.
std::string read_end_fields(int in, const EndRecords &ends, Reading &reading)
{
    if (ends.zip64_displaced) {
        return differs();
    }
    const OffsetField &field = ends.directory_offset_field;
    reading.add(field.at, 4, field.value);
    if (ends.zip64) {
        unsigned char held[4];
        if (!read_all_at(in, held, sizeof held, field.at - marker_size)) {
            return read_back_failure(errno);
        }
        const std::uint64_t original = reading.moved_back(ends.directory_offset, 8);
        if (field.value == in_zip64_32 && read_le32(held) == original && original + marker_size >= in_zip64_32) {
            reading.fields.back().original = original;
        }
        reading.add(ends.zip64_directory_field.at, 8, ends.zip64_directory_field.value);
        reading.add(ends.locator_field.at, 8, ends.locator_field.value);
    }
    return {};
}

// The stretches of entries' data that the comparison skips: past the first
// compared_after_marker bytes after the marker, each cut at the next local
// header and at the central directory, so that no header is ever skipped.
void plan_skips(std::uint64_t directory_at, Reading &reading)
{
    std::sort(reading.entries.begin(), reading.entries.end());
    const std::uint64_t compared_to = reading.marker_at + marker_size + compared_after_marker;
    for (std::size_t index = 0; index < reading.entries.size(); ++index) {
        const Reading::Entry &entry = reading.entries[index];
        const std::uint64_t next =
            index + 1 < reading.entries.size() ? reading.entries[index + 1].header : directory_at;
        const std::uint64_t begin = std::max(compared_to, entry.data);
        const std::uint64_t end = std::min({entry.data_end, next, directory_at});
        if (begin < end && (reading.skipped.empty() || begin >= reading.skipped.back().second)) {
            reading.skipped.emplace_back(begin, end);
        }
    }
}

// Compares [at, at + length) of the result with the original's bytes four
// earlier, with every offset field in it moved back.
class Comparison {
public:
    Comparison(int in, int out, const Reading &reading) : in_(in), out_(out), reading_(reading) {}

    std::string stretch(std::uint64_t at, std::uint64_t length)
    {
        while (length > 0) {
            const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer_size));
            if (!read_all_at(out_, written_.get(), step, at) ||
                !read_all_at(in_, original_.get(), step, at - marker_size)) {
                return read_back_failure(errno);
            }
            move_back(at, step);
            if (std::memcmp(written_.get(), original_.get(), step) != 0) {
                return differs();
            }
            at += step;
            length -= step;
        }
        return {};
    }

private:
    void move_back(std::uint64_t at, std::size_t step)
    {
        const std::vector<Field> &fields = reading_.fields;
        auto field = std::lower_bound(fields.begin(), fields.end(), at > 8 ? at - 8 : 0,
                                      [](const Field &left, std::uint64_t right) { return left.at < right; });
        for (; field != fields.end() && field->at < at + step; ++field) {
            for (unsigned byte = 0; byte < field->width; ++byte) {
                if (field->at + byte >= at && field->at + byte < at + step) {
                    written_[static_cast<std::size_t>(field->at + byte - at)] =
                        static_cast<unsigned char>(field->original >> (8U * byte));
                }
            }
        }
    }

    int in_;
    int out_;
    const Reading &reading_;
    std::unique_ptr<unsigned char[]> written_ = std::make_unique<unsigned char[]>(buffer_size);
    std::unique_ptr<unsigned char[]> original_ = std::make_unique<unsigned char[]>(buffer_size);
};

// The result against the original, by the result's own reading: sizes, the
// first header, and every byte after the marker but the entries' data.
std::string verify_bytes(int in, int out)
{
    struct stat original {};
    struct stat written {};
    if (fstat(in, &original) != 0 || fstat(out, &written) != 0) {
        return read_back_failure(errno);
    }
    Reading reading;
    reading.size = static_cast<std::uint64_t>(written.st_size);
    if (reading.size != static_cast<std::uint64_t>(original.st_size) + marker_size) {
        return differs();
    }
    std::string reason = read_first_header(in, out, reading);
    EndRecords ends;
    if (reason.empty() && !find_end_records(out, reading.size, ends).empty()) {
        reason = differs();
    }
    if (reason.empty()) {
        reason = read_directory(out, ends, reading);
    }
    if (reason.empty()) {
        reason = read_end_fields(in, ends, reading);
    }
    if (!reason.empty()) {
        return reason;
    }
    std::sort(reading.fields.begin(), reading.fields.end(),
              [](const Field &left, const Field &right) { return left.at < right.at; });
    plan_skips(ends.directory_offset, reading);
    Comparison comparison(in, out, reading);
    std::uint64_t at = reading.marker_at + marker_size;
    for (const auto &[begin, end] : reading.skipped) {
        reason = comparison.stretch(at, begin - at);
        if (!reason.empty()) {
            return reason;
        }
        at = end;
    }
    return comparison.stretch(at, reading.size - at);
}

std::string verify_entries(int out, const MarkPlan &plan)
{
    std::vector<std::uint64_t> written;
    const std::string reason = entry_digests(out, UINT64_MAX, written);
    if (!reason.empty()) {
        return "the marked archive cannot be read back: " + reason;
    }
    return written == plan.entry_digests ? std::string() : "the marked archive's entries differ from the original's";
}

}  // namespace

std::string entry_digests(int fd, std::uint64_t marked, std::vector<std::uint64_t> &digests)
{
    std::string reason;
    const Archive archive = open_archive(fd, reason);
    if (!archive) {
        return reason;
    }
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    digests.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
    for (zip_int64_t index = 0; index < count; ++index) {
        EntryRecord entry;
        reason = record_entry(archive.get(), static_cast<zip_uint64_t>(index), entry);
        if (!reason.empty()) {
            return reason;
        }
        if (static_cast<std::uint64_t>(index) == marked) {
            entry.local_extra.append(reinterpret_cast<const char *>(marker_block_bytes), block_header_size);
        }
        digests.push_back(digest(entry));
    }
    return {};
}

std::string verify_marked(int in, int out, const MarkPlan &plan)
{
    std::string reason = verify_beginning(out);
    if (reason.empty()) {
        reason = verify_bytes(in, out);
    }
    if (reason.empty()) {
        reason = verify_entries(out, plan);
    }
    return reason;
}
