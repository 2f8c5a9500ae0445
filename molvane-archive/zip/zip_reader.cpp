#include "zip/zip_reader.h"

#include "base/shown_name.h"
#include "base/system_calls.h"
#include "check_archive.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

namespace {

// An offset field as the file holds it: an edit that moves it says where to.
OffsetField field_at(std::uint64_t at, unsigned width, std::uint64_t value)
{
    return {at, width, value, value};
}

// The end records' search, back from the end of the file through the
// window's stretches of it, skipping holes (no signature is all zeros).
// Each candidate is judged from the stretch's bytes where they hold what is
// asked for, so that look-alikes cost no more than a pass over them.
class TailSearch {
public:
    TailSearch(int fd, std::uint64_t size) : fd_(fd), next_end_(size) {}

    // The next candidate back from the end, at `lowest` or after: false
    // where none is left there (errno 0), or on a failed read (errno set).
    // Nothing before `lowest` is read.
    bool previous(std::uint64_t &found, std::uint64_t lowest = 0)
    {
        for (;;) {
            while (cursor_ > 0 && begin_ + cursor_ > lowest) {
                --cursor_;
                if (read_le32(bytes_.get() + cursor_) == end_record_signature) {
                    found = begin_ + cursor_;
                    return true;
                }
            }
            if (remaining_before() <= lowest) {
                errno = 0;
                return false;
            }
            if (!next_stretch()) {
                return false;
            }
        }
    }

    // `length` bytes at `at`, from the stretch held or else from the file:
    // false where the file ends first, or on a failed read (then with
    // `failure` set, for the caller to report rather than take the bytes
    // for absent).
    bool read(unsigned char *bytes, std::size_t length, std::uint64_t at, std::string &failure) const
    {
        if (const unsigned char *there = held(at, length)) {
            std::memcpy(bytes, there, length);
            return true;
        }
        if (read_all_at(fd_, bytes, length, at)) {
            return true;
        }
        if (errno != 0) {
            failure = system_failure("cannot read", errno);
        }
        return false;
    }

    // The bytes [at, at + length) where the stretch holds them, else null.
    const unsigned char *held(std::uint64_t at, std::size_t length) const
    {
        return at >= begin_ && at - begin_ <= held_ && length <= held_ - (at - begin_) ? bytes_.get() + (at - begin_)
                                                                                       : nullptr;
    }

    // Candidates not yet found stand before this.
    std::uint64_t remaining_before() const { return held_ == 0 ? next_end_ : begin_ + cursor_; }

private:
    // Reads the stretch before the one searched, or the one before the
    // hole there. Each overlaps the next by three bytes, so that a
    // signature across their border is found.
    bool next_stretch()
    {
        held_ = 0;
        if (next_end_ < 4) {
            errno = 0;
            return false;
        }
        std::uint64_t end = next_end_;
        if (holds_no_data(fd_, stretch_begin(end), end)) {
            end = data_end_before(stretch_begin(end));
            if (end < 4) {
                errno = 0;
                return false;
            }
        }
        begin_ = stretch_begin(end);
        if (!read_all_at(fd_, bytes_.get(), static_cast<std::size_t>(end - begin_), begin_)) {
            return false;
        }
        held_ = end - begin_;
        cursor_ = static_cast<std::size_t>(held_ - 3);
        next_end_ = begin_ == 0 ? 0 : begin_ + 3;
        return true;
    }

    static std::uint64_t stretch_begin(std::uint64_t end)
    {
        return end > ReadWindow::size ? end - ReadWindow::size : 0;
    }

    // Where the last data before the hole that ends at `hole_end` ends (0
    // where none is): the hole is sought back in doubling steps, then the
    // data found there followed to its last stretch.
    std::uint64_t data_end_before(std::uint64_t hole_end) const
    {
        std::uint64_t hole_begin = hole_end;
        for (std::uint64_t step = ReadWindow::size; hole_begin > 0; step *= 2) {
            const std::uint64_t probe = hole_begin > step ? hole_begin - step : 0;
            const off_t data = lseek(fd_, static_cast<off_t>(probe), SEEK_DATA);
            if (data < 0 && errno != ENXIO) {
                return hole_begin;
            }
            if (data >= 0 && static_cast<std::uint64_t>(data) < hole_begin) {
                return last_data_end(static_cast<std::uint64_t>(data), hole_begin);
            }
            hole_begin = probe;
        }
        return 0;
    }

    // The end of the last data in [data, before), data being where some is.
    std::uint64_t last_data_end(std::uint64_t data, std::uint64_t before) const
    {
        for (;;) {
            const off_t hole = lseek(fd_, static_cast<off_t>(data), SEEK_HOLE);
            if (hole < 0 || static_cast<std::uint64_t>(hole) >= before) {
                return before;
            }
            const off_t next = lseek(fd_, hole, SEEK_DATA);
            if (next < 0 || static_cast<std::uint64_t>(next) >= before) {
                return static_cast<std::uint64_t>(hole);
            }
            data = static_cast<std::uint64_t>(next);
        }
    }

    int fd_;
    std::uint64_t next_end_;
    std::uint64_t begin_ = 0;
    std::uint64_t held_ = 0;
    std::size_t cursor_ = 0;  // candidates are before it
    std::unique_ptr<unsigned char[]> bytes_{new unsigned char[ReadWindow::size]};
};

// Reads the ZIP64 end record the locator before the end record points at.
// Where none is there but one stands just before the locator, that one is
// taken, marked as displaced (the offsets of an archive behind a stub).
// Returns empty or what is wrong; a failed read sets `failure` instead.
std::string read_zip64_records(const TailSearch &file, EndRecords &ends, std::string &failure)
{
    unsigned char locator[locator_size];
    if (!file.read(locator, sizeof locator, ends.locator_at, failure)) {
        return failure.empty() ? failed_read("the ZIP64 end locator") : std::string();
    }
    ends.directory_segment = read_le32(locator + locator_field::directory_disk);
    ends.zip64_record_at = read_le64(locator + locator_field::zip64_record_offset);
    ends.segments = read_le32(locator + locator_field::disks);
    unsigned char record[zip64_record_size];
    const auto record_at = [&](std::uint64_t at) {
        return at + zip64_record_size <= ends.locator_at && file.read(record, sizeof record, at, failure) &&
               read_le32(record) == zip64_record_signature;
    };
    if (!record_at(ends.zip64_record_at)) {
        if (!failure.empty()) {
            return {};
        }
        if (ends.locator_at < zip64_record_size || !record_at(ends.locator_at - zip64_record_size)) {
            return failure.empty() ? "damaged: the ZIP64 end record is not where its locator says" : std::string();
        }
        ends.zip64_displaced = true;
        ends.zip64_record_at = ends.locator_at - zip64_record_size;
    }
    ends.segment = read_le32(record + zip64_field::disk);
    ends.directory_segment = read_le32(record + zip64_field::directory_disk);
    ends.entries_here = read_le64(record + zip64_field::entries_here);
    ends.entries = read_le64(record + zip64_field::entries);
    ends.directory_size = read_le64(record + zip64_field::directory_size);
    ends.directory_offset = read_le64(record + zip64_field::directory_offset);
    ends.zip64_directory_field =
        field_at(ends.zip64_record_at + zip64_field::directory_offset, 8, ends.directory_offset);
    ends.locator_field = field_at(ends.locator_at + locator_field::zip64_record_offset, 8,
                                  read_le64(locator + locator_field::zip64_record_offset));
    return {};
}

// Whether the central directory holds up where the end records say, or as
// far before them as its size (data before the archive): an empty one
// where the records begin, else a directory record there. Sets the
// displacement; a failed read sets `failure`.
bool directory_holds_up(const TailSearch &file, EndRecords &ends, std::string &failure)
{
    const std::uint64_t records_end = ends.records_at();
    if (ends.directory_size == 0) {
        ends.displacement = 0;
        return ends.entries == 0 && ends.directory_offset == records_end && !ends.zip64_displaced;
    }
    if (ends.directory_size < directory_record_size || ends.directory_size > records_end) {
        return false;
    }
    const std::uint64_t found_at = records_end - ends.directory_size;
    unsigned char signature[4];
    if (ends.directory_offset > found_at || !file.read(signature, sizeof signature, found_at, failure) ||
        read_le32(signature) != directory_record_signature) {
        return false;
    }
    ends.displacement = found_at - ends.directory_offset;
    return true;
}

// The end record at `at` (its 22 bytes in `record`) and the ZIP64 records
// its locator names. Bytes that only look like a locator (the end of the
// last directory record, a name ending in its signature) are no locator
// where they point at no ZIP64 end record and the end record holds up on
// its own. A failed read sets `failure`.
std::string read_end_record(const TailSearch &file, const unsigned char *record, std::uint64_t at, EndRecords &ends,
                            std::string &failure)
{
    ends.end_record_at = at;
    ends.comment_length = read_le16(record + end_field::comment_length);
    ends.segment = read_le16(record + end_field::disk);
    ends.directory_segment = read_le16(record + end_field::directory_disk);
    ends.entries_here = ends.plain_entries_here = read_le16(record + end_field::entries_here);
    ends.entries = ends.plain_entries = read_le16(record + end_field::entries);
    ends.directory_size = ends.plain_directory_size = read_le32(record + end_field::directory_size);
    ends.directory_offset = read_le32(record + end_field::directory_offset);
    ends.directory_offset_field = field_at(at + end_field::directory_offset, 4, ends.directory_offset);
    unsigned char signature[4];
    if (at < locator_size || !file.read(signature, 4, at - locator_size, failure) ||
        read_le32(signature) != locator_signature) {
        return {};
    }
    EndRecords zip64 = ends;
    zip64.zip64 = true;
    zip64.locator_at = at - locator_size;
    std::string reason = read_zip64_records(file, zip64, failure);
    if (!failure.empty() || (!reason.empty() && directory_holds_up(file, ends, failure))) {
        return {};
    }
    const std::uint64_t segment = ends.segment;
    ends = zip64;
    ends.segment = segment == in_zip64_16 ? ends.segment : (segment | ends.segment);
    return reason;
}

// Reads a record's ZIP64 block: its fields stand in their fixed order, each
// present only where its 32-bit (or 16-bit) field is full; but a block of
// 24 or 28 bytes that is longer than that holds them all (some writers
// write the offset there beside the 32-bit one, and libzip reads it so).
// Every block must end within the extra field (fewer than four bytes after
// the last, an aligner's padding, are let be).
std::string read_zip64_fields(const unsigned char *record, DirectoryRecord &parsed)
{
    const bool size_full = read_le32(record + directory_field::size) == in_zip64_32;
    const bool compressed_full = read_le32(record + directory_field::compressed_size) == in_zip64_32;
    const bool offset_full = parsed.offset.value == in_zip64_32;
    const bool disk_full = parsed.disk == in_zip64_16;
    const std::uint64_t needed =
        (size_full ? 8U : 0U) + (compressed_full ? 8U : 0U) + (offset_full ? 8U : 0U) + (disk_full ? 4U : 0U);
    const std::uint64_t extra_begin = directory_record_size + parsed.name_length;
    const std::uint64_t extra_end = extra_begin + read_le16(record + directory_field::extra_length);
    bool found = false;
    for (std::uint64_t cursor = extra_begin; cursor + block_header_size <= extra_end;) {
        const std::uint64_t data = cursor + block_header_size;
        const std::uint64_t length = read_le16(record + cursor + 2);
        if (data + length > extra_end) {
            return "damaged: a central directory record's extra field holds a block that runs past its end";
        }
        const bool is_zip64 = read_le16(record + cursor) == zip64_block_id;
        cursor = data + length;
        if (!is_zip64) {
            continue;
        }
        if (found) {
            return "damaged: a central directory record holds two ZIP64 blocks";
        }
        found = true;
        if (length < needed) {
            return "damaged: a central directory record's ZIP64 block lacks the fields it must have";
        }
        const bool all = length > needed && (length == 24 || length == 28);
        if (size_full) {
            parsed.size = read_le64(record + data);
        }
        std::uint64_t field = data + ((size_full || all) ? 8U : 0U);
        if (compressed_full) {
            parsed.compressed_size = read_le64(record + field);
        }
        field += (compressed_full || all) ? 8U : 0U;
        if (offset_full || all) {
            const OffsetField offset = field_at(parsed.at + field, 8, read_le64(record + field));
            if (!offset_full && offset.value != parsed.offset.value) {
                return "damaged: a central directory record holds two different offsets of its local header";
            }
            parsed.has_twin = !offset_full;
            (offset_full ? parsed.offset : parsed.twin) = offset;
            field += 8;
        }
        if (disk_full) {
            parsed.disk = read_le32(record + field);
        }
    }
    return found || needed == 0 ? std::string()
                                : "damaged: a central directory record's ZIP64 block lacks the fields it must have";
}

// The ZIP64 blocks among the extra field's blocks.
unsigned zip64_blocks_in(const unsigned char *extra, std::uint64_t length)
{
    unsigned count = 0;
    for (std::uint64_t cursor = 0; cursor + block_header_size <= length;) {
        const std::uint64_t block_end = cursor + block_header_size + read_le16(extra + cursor + 2);
        count += read_le16(extra + cursor) == zip64_block_id && block_end <= length ? 1U : 0U;
        cursor = block_end;
    }
    return count;
}

// What an end record signature at a candidate's place stands for.
enum class Judged { not_a_record, comment_past_end, fails, holds_up, unreadable };

// Judges the candidate at `at`: an end record whose comment ends within
// the file, and whether its directory holds up (else `reason`, where its
// ZIP64 records say what is wrong). A failed read sets `failure`.
Judged judge_end_record(const TailSearch &search, std::uint64_t size, std::uint64_t at, EndRecords &candidate,
                        std::string &reason, std::string &failure)
{
    unsigned char record[end_record_size];
    if (at + end_record_size > size) {
        return Judged::not_a_record;
    }
    if (!search.read(record, sizeof record, at, failure)) {
        failure = failed_read("the end of the archive");
        return Judged::unreadable;
    }
    if (at + end_record_size + read_le16(record + end_field::comment_length) > size) {
        return Judged::comment_past_end;
    }
    reason = read_end_record(search, record, at, candidate, failure);
    const bool holds_up = failure.empty() && reason.empty() && directory_holds_up(search, candidate, failure);
    if (!failure.empty()) {
        return Judged::unreadable;
    }
    return holds_up ? Judged::holds_up : Judged::fails;
}

// Whether the candidate at `at` is plainly no end record that holds up, nor
// one to fall back on, judged from its own fields in the stretch alone: no
// locator stands before it, its comment ends within the file but not at its
// end, and its fields place no directory record before it. Most look-alikes
// are told so without a read.
bool plainly_none(const TailSearch &search, std::uint64_t size, std::uint64_t at)
{
    const unsigned char *record = search.held(at, end_record_size);
    const unsigned char *before = at >= locator_size ? search.held(at - locator_size, 4) : nullptr;
    if (record == nullptr || (at >= locator_size && (before == nullptr || read_le32(before) == locator_signature))) {
        return false;
    }
    const std::uint64_t record_end = at + end_record_size + read_le16(record + end_field::comment_length);
    const std::uint64_t directory_size = read_le32(record + end_field::directory_size);
    const std::uint64_t offset = read_le32(record + end_field::directory_offset);
    if (record_end >= size) {
        return false;
    }
    if (directory_size == 0) {
        return read_le16(record + end_field::entries) != 0 || offset != at;
    }
    return directory_size < directory_record_size || directory_size > at || offset > at - directory_size;
}

// Some readers take the first end record within a comment's reach of the
// end rather than the last: another one before the one found, whose own
// directory holds up where it says, is what they read (the same directory
// perhaps, with another comment). It is noted, for mark to refuse an edit
// after which they would read another.
std::string find_rival(TailSearch &search, std::uint64_t size, EndRecords &ends)
{
    const std::uint64_t reach = size > end_search_reach ? size - end_search_reach : 0;
    std::uint64_t at = 0;
    while (search.previous(at, reach)) {
        EndRecords candidate;
        std::string reason;
        std::string failure;
        const Judged judged = judge_end_record(search, size, at, candidate, reason, failure);
        if (judged == Judged::unreadable) {
            return failure;
        }
        if (judged == Judged::holds_up && candidate.displacement == 0) {
            ends.rival_at = at;
            return {};
        }
    }
    return errno != 0 && search.remaining_before() > reach ? failed_read("the end of the archive") : std::string();
}

}  // namespace

std::string failed_read(const char *what)
{
    return errno == 0 ? std::string("damaged: ") + what + " runs past the end of the file"
                      : system_failure("cannot read", errno);
}

std::string find_end_records(int fd, std::uint64_t size, EndRecords &ends)
{
    if (size < end_record_size) {
        return "damaged: it has no end-of-central-directory record (cut short, perhaps)";
    }
    TailSearch search(fd, size);
    bool have_fallback = false;
    bool comment_past_end = false;
    EndRecords fallback;
    std::string fallback_reason;
    std::uint64_t at = 0;
    while (search.previous(at)) {
        if (plainly_none(search, size, at)) {
            continue;
        }
        EndRecords candidate;
        std::string reason;
        std::string failure;
        const Judged judged = judge_end_record(search, size, at, candidate, reason, failure);
        if (judged == Judged::unreadable) {
            return failure;
        }
        comment_past_end = comment_past_end || judged == Judged::comment_past_end;
        if (judged == Judged::holds_up) {
            ends = candidate;
            return find_rival(search, size, ends);
        }
        if (judged == Judged::fails && !have_fallback && at + end_record_size + candidate.comment_length == size) {
            have_fallback = true;
            fallback = candidate;
            fallback.displacement = 0;
            fallback_reason = std::move(reason);
        }
    }
    if (errno != 0) {
        return failed_read("the end of the archive");
    }
    if (have_fallback) {
        ends = fallback;
        return fallback_reason;
    }
    return comment_past_end ? "damaged: its end record's comment runs past the end of the file"
                            : "damaged: it has no end-of-central-directory record (cut short, perhaps)";
}

std::string visit_end_records_in_reach(int fd, std::uint64_t size,
                                       const std::function<std::string(std::uint64_t, const unsigned char *)> &visit)
{
    TailSearch search(fd, size);
    const std::uint64_t reach = size > end_search_reach ? size - end_search_reach : 0;
    std::uint64_t at = 0;
    while (search.previous(at, reach)) {
        unsigned char record[end_record_size];
        std::string failure;
        if (at + end_record_size > size) {
            continue;
        }
        if (!search.read(record, sizeof record, at, failure)) {
            return failed_read("the end of the archive");
        }
        std::string reason = visit(at, record);
        if (!reason.empty()) {
            return reason;
        }
    }
    return errno != 0 && search.remaining_before() > reach ? failed_read("the end of the archive") : std::string();
}

bool end_records_disagree(const EndRecords &ends)
{
    if (!ends.zip64) {
        return false;
    }
    const auto disagrees16 = [](std::uint64_t plain, std::uint64_t full) {
        return plain != in_zip64_16 && plain != full && plain != (full & 0xFFFFU);
    };
    const std::uint64_t plain_offset = ends.directory_offset_field.value;
    return disagrees16(ends.plain_entries_here, ends.entries_here) || disagrees16(ends.plain_entries, ends.entries) ||
           (ends.plain_directory_size != in_zip64_32 && ends.plain_directory_size != ends.directory_size) ||
           (plain_offset != in_zip64_32 && plain_offset != ends.directory_offset);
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
    parsed.name_length = read_le16(fixed + directory_field::name_length);
    parsed.length = directory_record_size + parsed.name_length + read_le16(fixed + directory_field::extra_length) +
                    read_le16(fixed + directory_field::comment_length);
    const unsigned char *record = window.get(at, parsed.length);
    if (record == nullptr) {
        return failed_read("the central directory");
    }
    parsed.bytes = record;
    parsed.flags = read_le16(record + directory_field::flags);
    parsed.compressed_size = read_le32(record + directory_field::compressed_size);
    parsed.size = read_le32(record + directory_field::size);
    parsed.disk = read_le16(record + directory_field::disk);
    parsed.offset = field_at(at + directory_field::offset, 4, read_le32(record + directory_field::offset));
    parsed.has_twin = false;
    parsed.name = record + directory_record_size;
    return read_zip64_fields(record, parsed);
}

const char local_header_mismatch[] = "damaged: a central directory record does not point at a local header of its name";

std::uint64_t name_hash(const unsigned char *name, std::size_t length)
{
    std::uint64_t hash = 0xCBF29CE484222325U;
    for (std::size_t at = 0; at < length; ++at) {
        hash = (hash ^ name[at]) * 0x100000001B3U;
    }
    return hash;
}

std::string read_local_header(ReadWindow &headers, std::uint64_t headers_end, const DirectoryRecord &record,
                              LocalHeader &header)
{
    return read_local_header(headers, headers_end, record.offset.value, {record.name, record.name_length, 0}, header);
}

std::string read_local_header(ReadWindow &headers, std::uint64_t headers_end, std::uint64_t at,
                              const ExpectedName &name, LocalHeader &header)
{
    const std::uint64_t length = static_cast<std::uint64_t>(local_header_size) + name.length;
    const char *const mismatch = local_header_mismatch;
    if (at > headers_end || length > headers_end - at) {
        return mismatch;
    }
    const unsigned char *fixed = headers.get(at, length);
    if (fixed == nullptr) {
        return failed_read("a local header");
    }
    const unsigned char *local_name = fixed + local_header_size;
    if (read_le32(fixed) != local_header_signature || read_le16(fixed + name_length_offset) != name.length ||
        (name.bytes != nullptr ? std::memcmp(local_name, name.bytes, name.length) != 0
                               : name_hash(local_name, name.length) != name.hash)) {
        return mismatch;
    }
    header.flags = read_le16(fixed + local_field::flags);
    header.compressed_size = read_le32(fixed + local_field::compressed_size);
    const std::uint64_t extra_length = read_le16(fixed + extra_length_offset);
    const std::uint64_t extra_held = std::min(extra_length, headers_end - at - length);
    header.length = length + extra_held;
    const unsigned char *extra = headers.get(at + length, extra_held);
    if (extra == nullptr) {
        return failed_read("a local header");
    }
    header.zip64_blocks = zip64_blocks_in(extra, extra_held);
    return {};
}

std::string entry_name(int fd, std::uint64_t record_at)
{
    constexpr std::size_t longest_shown = 200;
    unsigned char fixed[directory_record_size];
    if (!read_all_at(fd, fixed, sizeof fixed, record_at)) {
        return "?";
    }
    const std::size_t length = read_le16(fixed + directory_field::name_length);
    std::string name(std::min(length, longest_shown), '?');
    if (!read_all_at(fd, reinterpret_cast<unsigned char *>(name.data()), name.size(), record_at + sizeof fixed)) {
        return "?";
    }
    return shown(name) + (length > longest_shown ? "..." : "");
}

long long archive_start(int fd, std::uint64_t size, const EndRecords &ends)
{
    if (ends.entries == 0 || ends.directory_size == 0) {
        return -1;
    }
    // Where the directory really stands, against where the end record says:
    // a stub put in front without adjusting the offsets shifts them all.
    const std::uint64_t directory_at = ends.directory_offset + ends.displacement;
    ReadWindow window(fd, ends.records_at());
    DirectoryRecord record;
    if (!read_directory_record(window, directory_at, record).empty()) {
        return -1;
    }
    const std::uint64_t start = record.offset.value + ends.displacement;
    unsigned char signature[4];
    if (start >= size || !read_all_at(fd, signature, 4, start) || read_le32(signature) != local_header_signature) {
        return -1;
    }
    return static_cast<long long>(start);
}
