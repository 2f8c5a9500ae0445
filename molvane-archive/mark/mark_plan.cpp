#include "mark/mark_plan.h"

#include "base/shown_name.h"
#include "base/system_calls.h"
#include "zip/archive_start.h"
#include "zip/zip_format.h"

#include <algorithm>
#include <vector>

namespace {

const std::string split_reason =
    "part of a split or multi-disk archive; join its segments first (zip -s 0 IN.zip --out OUT.zip)";

// The field as it is to be after the insertion: an offset past it moves
// by the marker's four bytes.
OffsetField moved_by_marker(OffsetField field)
{
    field.moved = field.value + marker_size;
    return field;
}

std::string shared_header_reason(int fd, std::uint64_t record_at)
{
    return "damaged: two central directory records point at the local header of entry " + entry_name(fd, record_at);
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

// An offset field that points past the insertion moves, where it has room.
std::string check_room(const OffsetField &field)
{
    if (field.width == 4 && field.moved >= in_zip64_32) {
        return "an entry would start past 4 GiB, which its directory record cannot hold without a ZIP64 block "
               "(rare); marking cannot move it";
    }
    return {};
}

// An entry's local header and data, as its directory record places them.
struct LocalEntry {
    std::uint64_t at = 0;         // the local header
    std::uint64_t length = 0;     // with its name and extra field, cut at the central directory
    std::uint64_t data_size = 0;  // the entry's data after it, as the directory record says
    std::uint64_t record_at = 0;  // the directory record
};

// Whether the entry's data, after its header, passes `bound`.
bool runs_past(const LocalEntry &entry, std::uint64_t bound)
{
    const std::uint64_t data = entry.at + entry.length;
    return data > bound || entry.data_size > bound - data;
}

std::string runs_into_reason(int fd, const LocalEntry &entry, bool last)
{
    return "damaged: entry " + entry_name(fd, entry.record_at) + "'s data runs into " +
           (last ? "the central directory" : "the next entry");
}

// Entries in file order must keep apart: no two records share a local
// header, and no entry's data runs into the next header or the central
// directory (a size that overflowed, a join that failed). Each is checked
// against the one before it in file order.
class EntriesApart {
public:
    EntriesApart(int fd, std::uint64_t directory_offset) : fd_(fd), directory_offset_(directory_offset) {}

    // The next entry in file order.
    std::string add(const LocalEntry &entry)
    {
        std::string reason = have_previous_ ? follows(previous_, entry) : std::string();
        previous_ = entry;
        have_previous_ = true;
        return reason;
    }

    // Whether `at` comes before the last entry added: the directory is out
    // of file order.
    bool before_last(std::uint64_t at) const { return have_previous_ && at < previous_.at; }

    std::string finish() const
    {
        return have_previous_ && runs_past(previous_, directory_offset_) ? runs_into_reason(fd_, previous_, true)
                                                                         : std::string();
    }

private:
    std::string follows(const LocalEntry &entry, const LocalEntry &next) const
    {
        if (next.at == entry.at) {
            return shared_header_reason(fd_, entry.record_at);
        }
        return runs_past(entry, next.at) ? runs_into_reason(fd_, entry, false) : std::string();
    }

    int fd_;
    std::uint64_t directory_offset_;
    bool have_previous_ = false;
    LocalEntry previous_;
};

// What a directory record says that its local header must agree with.
struct RecordFacts {
    std::uint64_t at = 0;               // the local header
    std::uint64_t record_at = 0;        // the directory record
    std::uint64_t compressed_size = 0;  // the record's
    std::uint64_t name_hash = 0;
    std::uint16_t name_length = 0;
};

RecordFacts facts_of(const DirectoryRecord &record, bool hashed = false)
{
    return {record.offset.value, record.at, record.compressed_size,
            hashed ? name_hash(record.name, record.name_length) : 0, record.name_length};
}

// Why the record's offset is no local header of its entry: none there, or
// one that names the entry otherwise.
std::string not_its_header_reason(int fd, const RecordFacts &facts)
{
    constexpr std::size_t longest_shown = 200;
    const std::string name = entry_name(fd, facts.record_at);
    unsigned char fixed[local_header_size];
    if (read_all_at(fd, fixed, sizeof fixed, facts.at) && read_le32(fixed) == local_header_signature) {
        std::string local(std::min<std::size_t>(read_le16(fixed + name_length_offset), longest_shown), '\0');
        if (read_all_at(fd, reinterpret_cast<unsigned char *>(local.data()), local.size(),
                        facts.at + local_header_size) &&
            shown(local) != name) {
            return "damaged: the local header of entry " + name + " names it " + shown(local) +
                   ", and readers differ on which name it has (extract it and make it anew with molvane-archive "
                   "create)";
        }
    }
    return "damaged: the central directory record of entry " + name +
           " does not point at a local header before the central directory";
}

// Reads and checks the local header the record points at, read through a
// window over the local headers; gives the entry as it lies in the file.
std::string check_local(int fd, ReadWindow &headers, const ArchiveLayout &layout, const RecordFacts &facts,
                        const ExpectedName &name, LocalEntry &entry)
{
    LocalHeader header;
    std::string reason = read_local_header(headers, layout.ends.directory_offset, facts.at, name, header);
    if (reason == local_header_mismatch) {
        return not_its_header_reason(fd, facts);
    }
    if (!reason.empty()) {
        return reason;
    }
    if (header.zip64_blocks > 1) {
        return "damaged: the local header of entry " + entry_name(fd, facts.record_at) + " holds two ZIP64 blocks";
    }
    if ((header.flags & data_descriptor_flag) == 0 && header.compressed_size != in_zip64_32 &&
        header.compressed_size > facts.compressed_size) {
        return "damaged: the local header of entry " + entry_name(fd, facts.record_at) +
               " gives it more data than its central directory record";
    }
    entry = {facts.at, header.length, facts.compressed_size, facts.record_at};
    return {};
}

// Checks a directory record on its own: what it says of its entry, and
// the room its offset fields have to move.
std::string check_record_alone(int fd, const DirectoryRecord &record, const ArchiveLayout &layout, bool &first_found)
{
    if ((record.flags & encrypted_directory_flag) != 0) {
        return encrypted_directory_reason;
    }
    if (record.disk != 0) {
        return split_reason;
    }
    const std::uint64_t at = record.offset.value;
    if (at > 0 && at < layout.marker_at) {
        return not_its_header_reason(fd, facts_of(record));
    }
    if (at == 0) {
        if (first_found) {
            return shared_header_reason(fd, record.at);
        }
        first_found = true;
        return {};
    }
    std::string reason = check_room(moved_by_marker(record.offset));
    return reason.empty() && record.has_twin ? check_room(moved_by_marker(record.twin)) : reason;
}

// The entries of a directory out of file order, taken in file order by
// passes over the directory, each keeping the next `batch` offsets past the
// last pass's in a bounded heap: memory stays within the batch whatever
// the number of entries, and the local headers are read front to back.
class EntriesInFileOrder {
public:
    static constexpr std::size_t batch = std::size_t{3} << 16U;

    EntriesInFileOrder(int fd, const ArchiveLayout &layout) : fd_(fd), layout_(layout) { kept_.reserve(batch); }

    std::string check()
    {
        EntriesApart apart(fd_, layout_.ends.directory_offset);
        ReadWindow headers(fd_, layout_.ends.directory_offset);
        for (;;) {
            std::string reason = next_batch();
            if (!reason.empty() || kept_.empty()) {
                return reason.empty() ? apart.finish() : reason;
            }
            std::sort(kept_.begin(), kept_.end(),
                      [](const RecordFacts &left, const RecordFacts &right) { return left.at < right.at; });
            for (const RecordFacts &facts : kept_) {
                LocalEntry entry;
                reason =
                    check_local(fd_, headers, layout_, facts, {nullptr, facts.name_length, facts.name_hash}, entry);
                if (reason.empty()) {
                    reason = apart.add(entry);
                }
                if (!reason.empty()) {
                    return reason;
                }
            }
            done_to_ = kept_.back().at;
            done_record_ = kept_.back().record_at;
            started_ = true;
        }
    }

private:
    // One pass: the `batch` lowest offsets past done_to_. A record that
    // shares the last one's offset shares its header.
    std::string next_batch()
    {
        kept_.clear();
        const EndRecords &ends = layout_.ends;
        const std::uint64_t end = ends.directory_offset + ends.directory_size;
        ReadWindow window(fd_, end);
        const auto later = [](const RecordFacts &left, const RecordFacts &right) { return left.at < right.at; };
        for (std::uint64_t at = ends.directory_offset; at < end;) {
            DirectoryRecord record;
            std::string reason = read_directory_record(window, at, record);
            if (!reason.empty()) {
                return reason;
            }
            at += record.length;
            const std::uint64_t offset = record.offset.value;
            if (started_ && offset <= done_to_) {
                if (offset == done_to_ && record.at != done_record_) {
                    return shared_header_reason(fd_, done_record_);
                }
                continue;
            }
            if (kept_.size() == batch && offset >= kept_.front().at) {
                continue;
            }
            if (kept_.size() == batch) {
                std::pop_heap(kept_.begin(), kept_.end(), later);
                kept_.pop_back();
            }
            kept_.push_back(facts_of(record, true));
            std::push_heap(kept_.begin(), kept_.end(), later);
        }
        return {};
    }

    int fd_;
    const ArchiveLayout &layout_;
    std::vector<RecordFacts> kept_;
    bool started_ = false;
    std::uint64_t done_to_ = 0;
    std::uint64_t done_record_ = 0;
};

// One walk of the directory in its own order, which is mostly the file's:
// each record checked, and while the offsets rise, its local header too,
// through a second window. Where they do not, `unordered` is set, and the
// local headers are left to EntriesInFileOrder.
std::string walk_directory(int fd, const ArchiveLayout &layout, bool &unordered)
{
    const EndRecords &ends = layout.ends;
    const std::uint64_t end = ends.directory_offset + ends.directory_size;
    ReadWindow window(fd, end);
    ReadWindow headers(fd, ends.directory_offset);
    EntriesApart apart(fd, ends.directory_offset);
    std::uint64_t count = 0;
    bool first_found = false;
    for (std::uint64_t at = ends.directory_offset; at < end; ++count) {
        DirectoryRecord record;
        std::string reason = read_directory_record(window, at, record);
        if (!reason.empty() && count == 0 && (layout.first_flags & encrypted_directory_flag) != 0) {
            return encrypted_directory_reason;
        }
        if (reason.empty()) {
            reason = check_record_alone(fd, record, layout, first_found);
        }
        unordered = unordered || apart.before_last(record.offset.value);
        if (reason.empty() && !unordered) {
            LocalEntry entry;
            reason = check_local(fd, headers, layout, facts_of(record), {record.name, record.name_length, 0}, entry);
            if (reason.empty()) {
                reason = apart.add(entry);
            }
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
    return unordered ? std::string() : apart.finish();
}

// Whether a pointer to `to` finds `signature` in the marked file as it does
// in the file: four bytes inserted at marker_at move what it finds there.
bool finds_alike(int fd, const ArchiveLayout &layout, std::uint64_t to, std::uint32_t signature)
{
    const auto signature_at = [&](std::uint64_t at) {
        unsigned char bytes[4];
        return at <= layout.size - 4 && read_all_at(fd, bytes, sizeof bytes, at) && read_le32(bytes) == signature;
    };
    if (to < layout.marker_at) {
        return true;
    }
    // Found on both sides, it is another record there, which a reader
    // would take for the one it found (a run of signatures, say).
    return !signature_at(to) && !(to >= layout.marker_at + marker_size && signature_at(to - marker_size));
}

// Whether what a record says ends at `end` ends before the record at `at`
// in the marked file as it does in the file: the record moves on by four
// bytes, what it points at does not.
bool ends_before_alike(const ArchiveLayout &layout, std::uint64_t end, std::uint64_t at)
{
    return at < layout.marker_at || end <= at || end > at + marker_size;
}

// Whether the bytes from `from` to `to` hold any the edit changes: the
// first header's extra-field length and the place of the marker, or the
// offsets at the end, in the directory's records and the end records.
bool holds_edited_bytes(const ArchiveLayout &layout, std::uint64_t from, std::uint64_t to)
{
    const EndRecords &ends = layout.ends;
    const auto overlaps = [&](std::uint64_t begin, std::uint64_t length) {
        return from < begin + length && begin < to;
    };
    const auto overlaps_field = [&](const OffsetField &field) { return overlaps(field.at, field.width); };
    return (from < layout.marker_at && to > extra_length_offset) ||
           overlaps(ends.directory_offset, ends.directory_size) || overlaps_field(ends.directory_offset_field) ||
           (ends.zip64 && (overlaps_field(ends.zip64_directory_field) || overlaps_field(ends.locator_field)));
}

// Whether a reader might take the end record at `at` for an archive's own:
// one segment, its counts alike, a directory (empty only where it has no
// entries) that ends before it.
bool readers_may_take(const unsigned char *record, std::uint64_t at)
{
    const std::uint64_t entries = read_le16(record + end_field::entries);
    const std::uint64_t size = read_le32(record + end_field::directory_size);
    return read_le16(record + end_field::disk) == 0 && read_le16(record + end_field::directory_disk) == 0 &&
           read_le16(record + end_field::entries_here) == entries && (entries == 0) == (size == 0) &&
           read_le32(record + end_field::directory_offset) + size <= at;
}

// End records other than the one taken, and look-alikes of them (in a
// comment, after the archive), point where they did: where marking would
// put a directory record (or a ZIP64 end record) where one points, or take
// one away, or move the record past the end of what it points at, readers
// that weigh every end record would read the result otherwise.
std::string check_look_alikes(int fd, const ArchiveLayout &layout)
{
    const EndRecords &ends = layout.ends;
    return visit_end_records_in_reach(fd, layout.size, [&](std::uint64_t at, const unsigned char *record) {
        if (at == ends.end_record_at) {
            return std::string();
        }
        unsigned char locator[locator_size];
        const std::uint64_t offset = read_le32(record + end_field::directory_offset);
        const bool has_locator = at >= locator_size && read_all_at(fd, locator, sizeof locator, at - locator_size) &&
                                 read_le32(locator) == locator_signature;
        const std::uint64_t zip64_at = has_locator ? read_le64(locator + locator_field::zip64_record_offset) : 0;
        // One whose bytes, its comment's included, hold what the edit
        // changes reads otherwise.
        const std::uint64_t extent_end = at + end_record_size + read_le16(record + end_field::comment_length);
        const bool edited = extent_end <= layout.size && holds_edited_bytes(layout, at, extent_end) &&
                            (at < layout.marker_at || readers_may_take(record, at));
        const bool kept =
            !edited && finds_alike(fd, layout, offset, directory_record_signature) &&
            ends_before_alike(layout, offset + read_le32(record + end_field::directory_size), at) &&
            !(has_locator && (!finds_alike(fd, layout, zip64_at, zip64_record_signature) ||
                              !ends_before_alike(layout, zip64_at + zip64_record_size, at - locator_size)));
        return kept ? std::string()
                    : "the bytes at " + std::to_string(at) +
                          " look like an end record that marking would change, or move against what it points at; "
                          "readers that weigh every end record would then read it otherwise (remove what is not the "
                          "archive's, or "
                          "extract it and make it anew with molvane-archive create)";
    });
}

// Where the end records place the directory further back than it stands:
// whether the first entry's offset holds as it is (a local header there,
// none as far on), which data before the archive would have moved too.
bool offsets_hold(int fd, const ArchiveLayout &layout)
{
    const EndRecords &ends = layout.ends;
    ReadWindow window(fd, ends.records_at());
    DirectoryRecord record;
    unsigned char signature[4];
    const auto header_at = [&](std::uint64_t at) {
        return at <= layout.size - 4 && read_all_at(fd, signature, sizeof signature, at) &&
               read_le32(signature) == local_header_signature;
    };
    return read_directory_record(window, ends.directory_offset + ends.displacement, record).empty() &&
           header_at(record.offset.value) && !header_at(record.offset.value + ends.displacement);
}

std::string check_end_records(int fd, const ArchiveLayout &layout)
{
    const EndRecords &ends = layout.ends;
    if (ends.segment != 0 || ends.directory_segment != 0 || ends.segments != 1) {
        return split_reason;
    }
    if (ends.entries_here != ends.entries) {
        return "damaged: its end record's entry counts disagree";
    }
    // Behind data the offsets do not count, the locator is as far off as
    // the rest.
    const bool displaced_alike =
        ends.displacement != 0 &&
        (!ends.zip64_displaced || ends.zip64_record_at - ends.locator_field.value == ends.displacement);
    if (ends.zip64_displaced && !displaced_alike) {
        return "damaged: the ZIP64 end record is not where its locator says";
    }
    if (displaced_alike && offsets_hold(fd, layout)) {
        return "damaged: its end records put the central directory " +
               count_of(static_cast<long long>(ends.displacement), "byte") +
               " before where it stands, while its entries' offsets hold (extract it and make it anew with "
               "molvane-archive create)";
    }
    if (displaced_alike) {
        return other_data_before(ends.displacement, "(another archive, perhaps)", "the archive that readers read");
    }
    if (ends.rival_at != 0) {
        return "its end records at bytes " + std::to_string(ends.rival_at) + " and " +
               std::to_string(ends.end_record_at) +
               " each describe a central directory, and readers differ on which they take; marking would leave it "
               "unreadable to some of them (extract it and make it anew with molvane-archive create)";
    }
    if (end_records_disagree(ends)) {
        return "damaged: its end record and its ZIP64 end record disagree";
    }
    const std::uint64_t records_end = ends.records_at();
    if (ends.directory_offset < layout.marker_at || ends.directory_size > records_end ||
        ends.directory_offset > records_end - ends.directory_size) {
        return "damaged: its central directory is not where its end record says";
    }
    const std::uint64_t gap = records_end - ends.directory_size - ends.directory_offset;
    if (gap != 0) {
        return "damaged: " + count_of(static_cast<long long>(gap), "byte") + (gap == 1 ? " stands" : " stand") +
               " between its central directory and its end records";
    }
    return {};
}

}  // namespace

const char encrypted_directory_reason[] = "its central directory is encrypted; marking cannot move the offsets in it";

std::string other_data_before(std::uint64_t length, const char *perhaps, const char *what)
{
    return count_of(static_cast<long long>(length), "byte") + " of other data " + perhaps +
           (length == 1 ? " stands" : " stand") + " before " + what +
           "; marking would drop them (where they may go, zip -J FILE takes them out first)";
}

std::string read_layout(int fd, std::uint64_t size, std::uint64_t marker_at, ArchiveLayout &layout)
{
    layout.size = size;
    layout.marker_at = marker_at;
    EndRecords &ends = layout.ends;
    std::string reason = find_end_records(fd, size, ends);
    ends.directory_offset_field = moved_by_marker(ends.directory_offset_field);
    ends.zip64_directory_field = moved_by_marker(ends.zip64_directory_field);
    ends.locator_field = moved_by_marker(ends.locator_field);
    if (reason.empty()) {
        reason = check_end_records(fd, layout);
    }
    if (reason.empty()) {
        reason = check_look_alikes(fd, layout);
    }
    bool unordered = false;
    if (reason.empty()) {
        reason = walk_directory(fd, layout, unordered);
    }
    if (reason.empty() && unordered) {
        reason = EntriesInFileOrder(fd, layout).check();
    }
    return reason.empty() ? plan_end_record_field(ends) : reason;
}

MovedFields::MovedFields(int fd, const ArchiveLayout &layout)
    : layout_(layout), window_(fd, layout.ends.directory_offset + layout.ends.directory_size),
      record_at_(layout.ends.directory_offset),
      directory_end_(layout.ends.directory_offset + layout.ends.directory_size)
{
}

bool MovedFields::next(OffsetField &field)
{
    while (queued_next_ == queued_count_) {
        queued_next_ = queued_count_ = 0;
        if (record_at_ < directory_end_) {
            // The plan read every record: one that does not read now
            // belongs to a file that changed, which the read-back finds.
            DirectoryRecord record;
            if (!read_directory_record(window_, record_at_, record).empty()) {
                record_at_ = directory_end_;
                continue;
            }
            record_at_ += record.length;
            if (record.offset.value != 0) {
                queued_[queued_count_++] = moved_by_marker(record.offset);
            }
            if (record.has_twin && record.twin.value != 0) {
                queued_[queued_count_++] = moved_by_marker(record.twin);
            }
            std::sort(queued_, queued_ + queued_count_,
                      [](const OffsetField &left, const OffsetField &right) { return left.at < right.at; });
            continue;
        }
        if (ends_queued_) {
            return false;
        }
        ends_queued_ = true;
        const EndRecords &ends = layout_.ends;
        if (ends.zip64) {
            queued_[queued_count_++] = ends.zip64_directory_field;
            queued_[queued_count_++] = ends.locator_field;
        }
        if (ends.directory_offset_field.moved != ends.directory_offset_field.value) {
            queued_[queued_count_++] = ends.directory_offset_field;
        }
    }
    field = queued_[queued_next_++];
    return true;
}
