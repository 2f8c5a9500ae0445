#include "mark/read_back.h"

#include "base/system_calls.h"
#include "zip/read_window.h"
#include "zip/zip_format.h"
#include "zip/zip_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t buffer_size = 256U << 10U;
// How far past the insertion every byte is compared, the entries' data too:
// the rest of the runner's read, and more.
constexpr std::uint64_t compared_after_marker = 1U << 16U;

std::string verify_beginning(int out)
{
    const std::unique_ptr<unsigned char[]> beginning(new unsigned char[archive_read_size]);
    const ssize_t count = pread(out, beginning.get(), archive_read_size, 0);
    if (count < 0) {
        return system_failure("cannot read the marked archive back", errno);
    }
    if (check_archive_bytes(beginning.get(), count) != nullptr) {
        return "the marked archive does not pass the runner's check";
    }
    return {};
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

// Where an offset of the result pointed in the original: four bytes
// earlier past the marker; a 32-bit field that defers to a ZIP64 block
// stays as it is.
std::uint64_t moved_back(std::uint64_t value, unsigned width, std::uint64_t marker_at)
{
    if (width == 4 && value == in_zip64_32) {
        return value;
    }
    return value >= marker_at + marker_size ? value - marker_size : value;
}

// A directory record of the result, by the read-back's own reading: its
// length, the local header it points at, its entry's compressed size, and
// its offset fields (the 32-bit one, and the ZIP64 block's where it holds
// one), with their values in the result.
struct ResultRecord {
    std::uint64_t length = 0;
    std::uint64_t local = 0;
    std::uint64_t compressed = 0;
    OffsetField fields[2];
    unsigned field_count = 0;
};

// A record's ZIP64 block, read by the format: the uncompressed size, the
// compressed size and the offset (8 bytes each), in that order, each only
// where its 32-bit field holds 0xFFFFFFFF; all three where a block of 24
// or 28 bytes holds more than those.
void read_zip64_block(const unsigned char *record, std::uint64_t record_at, ResultRecord &parsed)
{
    const bool full[] = {read_le32(record + directory_field::size) == in_zip64_32,
                         read_le32(record + directory_field::compressed_size) == in_zip64_32,
                         read_le32(record + directory_field::offset) == in_zip64_32};
    const std::uint64_t needed = (full[0] ? 8U : 0U) + (full[1] ? 8U : 0U) + (full[2] ? 8U : 0U) +
                                 (read_le16(record + directory_field::disk) == in_zip64_16 ? 4U : 0U);
    const std::uint64_t extra = directory_record_size + read_le16(record + directory_field::name_length);
    const std::uint64_t extra_end = extra + read_le16(record + directory_field::extra_length);
    for (std::uint64_t block = extra; block + block_header_size <= extra_end;) {
        const std::uint64_t size = read_le16(record + block + 2);
        const std::uint64_t data = block + block_header_size;
        if (read_le16(record + block) != zip64_block_id || data + size > extra_end) {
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
            parsed.compressed = index == 1 && full[1] ? value : parsed.compressed;
            if (index == 2) {
                parsed.fields[parsed.field_count++] = {record_at + field, 8, value, 0};
                parsed.local = full[2] ? value : parsed.local;
            }
            field += 8;
        }
        return;
    }
}

bool read_result_record(ReadWindow &window, std::uint64_t at, ResultRecord &parsed)
{
    const unsigned char *fixed = window.get(at, directory_record_size);
    if (fixed == nullptr || read_le32(fixed) != directory_record_signature) {
        return false;
    }
    parsed.length = directory_record_size + read_le16(fixed + directory_field::name_length) +
                    read_le16(fixed + directory_field::extra_length) +
                    read_le16(fixed + directory_field::comment_length);
    const unsigned char *record = window.get(at, parsed.length);
    if (record == nullptr) {
        return false;
    }
    parsed.local = read_le32(record + directory_field::offset);
    parsed.compressed = read_le32(record + directory_field::compressed_size);
    parsed.fields[0] = {at + directory_field::offset, 4, parsed.local, 0};
    parsed.field_count = 1;
    read_zip64_block(record, at, parsed);
    return true;
}

// The stretches of entries' data that the comparison skips, in file order:
// past the first compared_after_marker bytes after the marker, each cut at
// the next local header and at the central directory, so that no header
// is ever skipped. Where the directory leaves file order, or does not read,
// nothing more is skipped: the rest is compared whole.
class DataSkips {
public:
    DataSkips(int out, std::uint64_t size, const EndRecords &ends, std::uint64_t compared_to)
        : size_(size), directory_at_(ends.directory_offset),
          directory_end_(ends.directory_offset + ends.directory_size), compared_to_(compared_to),
          directory_(out, directory_end_), headers_(out, directory_at_), record_at_(directory_at_)
    {
    }

    // The next stretch to skip; false when none is left.
    bool next(std::uint64_t &begin, std::uint64_t &end)
    {
        if (!have_current_) {
            have_current_ = read_entry(current_);
        }
        while (have_current_) {
            Entry following;
            const bool has_following = read_entry(following);
            if (has_following && following.header <= current_.header) {
                return false;
            }
            const std::uint64_t bound = has_following ? following.header : directory_at_;
            begin = std::max(compared_to_, current_.data);
            end = std::min({current_.data_end, bound, directory_at_});
            current_ = following;
            have_current_ = has_following;
            if (begin < end && begin >= skipped_to_) {
                skipped_to_ = end;
                return true;
            }
        }
        return false;
    }

private:
    struct Entry {
        std::uint64_t header = 0;
        std::uint64_t data = 0;
        std::uint64_t data_end = 0;
    };

    bool read_entry(Entry &entry)
    {
        ResultRecord record;
        if (stopped_ || record_at_ >= directory_end_ || !read_result_record(directory_, record_at_, record)) {
            stopped_ = true;
            return false;
        }
        record_at_ += record.length;
        const unsigned char *header = headers_.get(record.local, local_header_size);
        if (header == nullptr) {
            stopped_ = true;
            return false;
        }
        entry.header = record.local;
        entry.data = record.local + local_header_size + read_le16(header + name_length_offset) +
                     read_le16(header + extra_length_offset);
        entry.data_end = entry.data + std::min(record.compressed, size_ - std::min(size_, entry.data));
        return true;
    }

    std::uint64_t size_;
    std::uint64_t directory_at_;
    std::uint64_t directory_end_;
    std::uint64_t compared_to_;
    ReadWindow directory_;
    // The local headers, in the directory's order, which is mostly the
    // file's: one read serves many.
    ReadWindow headers_;
    std::uint64_t record_at_;
    bool stopped_ = false;
    bool have_current_ = false;
    Entry current_;
    std::uint64_t skipped_to_ = 0;
};

// The result's offset fields from its directory on, each with the value
// the original holds in its place: the directory's, then the end records'.
class ResultFields : public FieldStream {
public:
    ResultFields(int out, const EndRecords &ends, std::uint64_t marker_at)
        : window_(out, ends.directory_offset + ends.directory_size), record_at_(ends.directory_offset),
          directory_end_(ends.directory_offset + ends.directory_size), marker_at_(marker_at)
    {
    }

    // The end records' fields, which follow the directory.
    void add_end_field(const OffsetField &field) { ends_[end_count_++] = field; }

    // A record that did not read: the result is no exact edit.
    bool failed = false;

protected:
    bool next(OffsetField &field) override
    {
        while (queued_next_ == record_.field_count) {
            if (record_at_ >= directory_end_) {
                if (end_next_ == end_count_) {
                    return false;
                }
                field = ends_[end_next_++];
                return true;
            }
            queued_next_ = 0;
            record_.field_count = 0;
            if (!read_result_record(window_, record_at_, record_)) {
                failed = true;
                record_at_ = directory_end_;
                continue;
            }
            record_at_ += record_.length;
        }
        field = record_.fields[queued_next_++];
        field.moved = moved_back(field.value, field.width, marker_at_);
        return true;
    }

private:
    ReadWindow window_;
    std::uint64_t record_at_;
    std::uint64_t directory_end_;
    std::uint64_t marker_at_;
    ResultRecord record_;
    unsigned queued_next_ = 0;
    OffsetField ends_[3];
    unsigned end_count_ = 0;
    unsigned end_next_ = 0;
};

// The result's first local header, with the marker block taken from the
// end of its extra field, is the original's. Sets where the marker stands.
std::string read_first_header(int in, int out, std::uint64_t &marker_at)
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
    marker_at = extra_end - block_header_size;
    // Both within the first 65,535 bytes and four: a 16-bit name and extra length.
    std::vector<unsigned char> written(static_cast<std::size_t>(extra_end));
    std::vector<unsigned char> original(static_cast<std::size_t>(marker_at));
    if (!read_all_at(out, written.data(), written.size(), 0) || !read_all_at(in, original.data(), original.size(), 0)) {
        return read_back_failure(errno);
    }
    if (std::memcmp(written.data() + marker_at, marker_block_bytes, block_header_size) != 0) {
        return differs();
    }
    written[extra_length_offset] = static_cast<unsigned char>(extra_length - block_header_size);
    written[extra_length_offset + 1] = static_cast<unsigned char>((extra_length - block_header_size) >> 8U);
    return std::equal(original.begin(), original.end(), written.begin()) ? std::string() : differs();
}

// The end records' offsets. The edit fills the end record's 32-bit
// directory offset where the offset would pass 4 GiB beside a ZIP64
// record: the original held either the same or its value there.
std::string add_end_fields(int in, const EndRecords &ends, std::uint64_t marker_at, ResultFields &fields)
{
    if (ends.zip64_displaced || ends.displacement != 0) {
        return differs();
    }
    const auto back = [marker_at](OffsetField field) {
        field.moved = moved_back(field.value, field.width, marker_at);
        return field;
    };
    OffsetField plain = back(ends.directory_offset_field);
    if (ends.zip64) {
        unsigned char held[4];
        if (!read_all_at(in, held, sizeof held, plain.at - marker_size)) {
            return read_back_failure(errno);
        }
        const std::uint64_t original = moved_back(ends.directory_offset, 8, marker_at);
        if (plain.value == in_zip64_32 && read_le32(held) == original && original + marker_size >= in_zip64_32) {
            plain.moved = original;
        }
        fields.add_end_field(back(ends.zip64_directory_field));
        fields.add_end_field(back(ends.locator_field));
    }
    fields.add_end_field(plain);
    return {};
}

// Compares [at, at + length) of the result with the original's bytes four
// earlier, with every offset field in it moved back; or, before the
// directory, every byte but the entries' data that the skips name. A
// stretch to skip shorter than the buffer is read with the rest and left
// out of the comparison, so that many small entries cost few reads; a
// longer one is not read at all.
class Comparison {
public:
    Comparison(int in, int out) : in_(in), out_(out) {}

    std::string stretch(std::uint64_t at, std::uint64_t length, FieldStream *fields)
    {
        while (length > 0) {
            // A hole in both reads as zeros in both: equal, but where a
            // field that moved should stand, which a hole cannot hold.
            const std::uint64_t hole = hole_in_both(at, length);
            if (hole >= buffer_size) {
                bool field_there = false;
                if (fields != nullptr) {
                    fields->visit(at, at + hole, [&field_there](const OffsetField &) { field_there = true; });
                }
                if (field_there) {
                    return differs();
                }
                at += hole;
                length -= hole;
                continue;
            }
            const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer_size));
            if (!read_both(at, step)) {
                return read_back_failure(errno);
            }
            if (fields != nullptr) {
                unsigned char *bytes = written_.get();
                fields->visit(at, at + step, [&](const OffsetField &field) { put_field(field, bytes, at, step); });
            }
            if (std::memcmp(written_.get(), original_.get(), step) != 0) {
                return differs();
            }
            at += step;
            length -= step;
        }
        return {};
    }

    std::string entries(std::uint64_t at, std::uint64_t end, DataSkips &skips)
    {
        std::uint64_t skip_begin = end;
        std::uint64_t skip_end = end;
        bool more = skips.next(skip_begin, skip_end);
        while (at < end) {
            if (more && skip_begin <= at) {
                at = std::max(at, skip_end);
                more = skips.next(skip_begin, skip_end);
                continue;
            }
            const std::uint64_t step_end = std::min(at + buffer_size, end);
            // A long skip ahead ends the stretch read where it begins.
            const std::uint64_t read_end =
                more && skip_end - skip_begin >= buffer_size ? std::min(step_end, skip_begin) : step_end;
            const auto step = static_cast<std::size_t>(read_end - at);
            if (!read_both(at, step)) {
                return read_back_failure(errno);
            }
            // The short skips within: their bytes count as equal.
            while (more && skip_begin < read_end && skip_end - skip_begin < buffer_size) {
                const std::uint64_t from = std::max(skip_begin, at);
                const std::uint64_t to = std::min(skip_end, read_end);
                std::memcpy(written_.get() + (from - at), original_.get() + (from - at),
                            static_cast<std::size_t>(to - from));
                if (skip_end > read_end) {
                    skip_begin = read_end;
                    break;
                }
                more = skips.next(skip_begin, skip_end);
            }
            if (std::memcmp(written_.get(), original_.get(), step) != 0) {
                return differs();
            }
            at = read_end;
        }
        return {};
    }

private:
    // How far from `at` (at most `length`) the result, and the original
    // four bytes earlier, are both a hole.
    std::uint64_t hole_in_both(std::uint64_t at, std::uint64_t length) const
    {
        const auto next_data = [length](int fd, std::uint64_t from) {
            const off_t data = lseek(fd, static_cast<off_t>(from), SEEK_DATA);
            if (data < 0) {
                return errno == ENXIO ? length : 0;
            }
            return std::min(length, static_cast<std::uint64_t>(data) - from);
        };
        return std::min(next_data(out_, at), next_data(in_, at - marker_size));
    }

    bool read_both(std::uint64_t at, std::size_t step)
    {
        return read_all_at(out_, written_.get(), step, at) && read_all_at(in_, original_.get(), step, at - marker_size);
    }

    int in_;
    int out_;
    std::unique_ptr<unsigned char[]> written_{new unsigned char[buffer_size]};
    std::unique_ptr<unsigned char[]> original_{new unsigned char[buffer_size]};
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
    const auto size = static_cast<std::uint64_t>(written.st_size);
    if (size != static_cast<std::uint64_t>(original.st_size) + marker_size) {
        return differs();
    }
    std::uint64_t marker_at = 0;
    std::string reason = read_first_header(in, out, marker_at);
    EndRecords ends;
    if (reason.empty() && !find_end_records(out, size, ends).empty()) {
        reason = differs();
    }
    if (reason.empty() && (ends.directory_size > size || ends.directory_offset > size - ends.directory_size ||
                           ends.directory_offset < marker_at + marker_size)) {
        reason = differs();
    }
    ResultFields fields(out, ends, marker_at);
    if (reason.empty()) {
        reason = add_end_fields(in, ends, marker_at, fields);
    }
    if (!reason.empty()) {
        return reason;
    }
    Comparison comparison(in, out);
    DataSkips skips(out, size, ends, marker_at + marker_size + compared_after_marker);
    reason = comparison.entries(marker_at + marker_size, ends.directory_offset, skips);
    if (reason.empty()) {
        reason = comparison.stretch(ends.directory_offset, size - ends.directory_offset, &fields);
    }
    return reason.empty() && fields.failed ? differs() : reason;
}

}  // namespace

std::string verify_marked(int in, int out)
{
    std::string reason = verify_beginning(out);
    return reason.empty() ? verify_bytes(in, out) : reason;
}
