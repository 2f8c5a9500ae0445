/*
 * Inserts a marker block at the end of the first local header's extra field by copying bytes, and
 * checks the result against the original. plan_marking relies on refuse_beginning having accepted
 * the same bytes, and fills a MarkPlan with the header, the layout and one digest per entry.
 * write_marked and verify_marked both work from that plan and both build the new header with
 * marked_header, so they cannot disagree on it. libzip only reads here: it supplies the entry
 * digests, once from the original before writing and once from the written file. The functions
 * outside the anonymous namespace return an empty string on success and otherwise the reason.
 */
#include "mark.h"

#include "check_archive.h"
#include "explain.h"
#include "shifted_copy.h"
#include "system_calls.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace {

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
    // In the form of central_extra. This is the one field that entry_digests extends with the
    // marker, for the entry that is marked.
    std::string local_extra;
};

// Used twice, and both uses must stay in step: marked_header writes these bytes into the file, and
// entry_digests adds them to the local extra field it expects libzip to report.
constexpr unsigned char marker_block_bytes[block_header_size] = {0xFE, 0xCA, 0x00, 0x00};
constexpr std::size_t buffer_size = 1U << 20U;
// How far past the insertion the read-back compares the bytes one by one.
constexpr std::uint64_t compared_after_marker = 1U << 16U;

struct ArchiveCloser {
    void operator()(zip_t *archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

// libzip over its own descriptor of the file, read-only.
Archive open_archive(int fd, std::string &reason)
{
    // Each step owns what the step before it made: the stream owns the descriptor, the source owns
    // the stream, and the archive owns the source. On failure only the outermost owner is
    // released, since releasing an inner one too would close the same descriptor twice.
    zip_error_t error;
    zip_error_init(&error);
    zip_t *archive = nullptr;
    // A duplicate lets libzip close its descriptor without closing the caller's. The two still
    // share one file offset, so libzip's seeks move it for fd as well; reads through fd should
    // name their offset, as the pread in verify_beginning does.
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    FILE *file = own >= 0 ? fdopen(own, "rb") : nullptr;
    zip_source_t *source = file != nullptr ? zip_source_filep_create(file, 0, -1, &error) : nullptr;
    if (source != nullptr) {
        archive = zip_open_from_source(source, ZIP_RDONLY, &error);
        // zip_open_from_source takes the source over only when it succeeds, so after a failure it
        // is still ours to free.
        if (archive == nullptr) {
            zip_source_free(source);
        }
    } else if (file != nullptr) {
        std::fclose(file);
    } else if (own >= 0) {
        close(own);
    }
    // With neither a source nor a stream, the failure came from fcntl or fdopen and errno tells
    // it; otherwise libzip's error does. The text is copied into reason before zip_error_fini
    // releases the error.
    if (archive == nullptr) {
        reason = source == nullptr && file == nullptr ? std::strerror(errno) : zip_error_strerror(&error);
    }
    zip_error_fini(&error);
    return Archive(archive);
}

std::string extra_blocks(zip_t *archive, zip_uint64_t index, zip_flags_t where)
{
    // Rebuilds the blocks in their stored form, so that they compare as plain bytes and a change
    // in ID, length, data or order shows. The head is little-endian: ID 0x1234 with 9 bytes of
    // data gives 34 12 09 00.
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
        // A block for which libzip gives no data still counts through its head.
        if (data != nullptr) {
            blocks.append(reinterpret_cast<const char *>(data), length);
        }
    }
    // A negative count skips the loop; the fixed word keeps an unreadable field from looking like
    // an empty one.
    return count < 0 ? std::string("unreadable") : blocks;
}

std::string record_entry(zip_t *archive, zip_uint64_t index, EntryRecord &entry)
{
    zip_stat_t stat;
    // Raw names and comments come back as stored. A converted name could hide a difference in the
    // bytes.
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
    // The comment is taken by its length, so it may hold zero bytes.
    entry.comment = comment != nullptr ? std::string(comment, comment_length) : std::string();
    entry.central_extra = extra_blocks(archive, index, ZIP_FL_CENTRAL);
    entry.local_extra = extra_blocks(archive, index, ZIP_FL_LOCAL);
    return {};
}

// The first local header with its extra field four bytes longer, and the
// marker block after it.
std::vector<unsigned char> marked_header(const MarkPlan &plan)
{
    std::vector<unsigned char> header = plan.header;
    // plan.header ends where the extra field ends, so appending the marker puts it inside the
    // lengthened field. A length of 28 becomes 32, stored as 0x20 0x00. It cannot outgrow its 16
    // bits, because refuse_beginning keeps the whole header within archive_read_size.
    const unsigned extra_length = read_le16(header.data() + extra_length_offset) + block_header_size;
    header[extra_length_offset] = static_cast<unsigned char>(extra_length);
    header[extra_length_offset + 1] = static_cast<unsigned char>(extra_length >> 8U);
    header.insert(header.end(), std::begin(marker_block_bytes), std::end(marker_block_bytes));
    return header;
}

// The end records and the central directory, with the moved offsets.
std::vector<unsigned char> patched(const unsigned char *bytes, std::uint64_t begin, std::uint64_t length,
                                   const std::vector<OffsetField> &fields)
{
    std::vector<unsigned char> result(bytes, bytes + length);
    // The fields must be sorted by position. The search starts eight bytes early to catch a field
    // that begins before this stretch and reaches into it: for begin 1000 it starts with fields at
    // 992.
    const auto first = std::lower_bound(fields.begin(), fields.end(), begin + 8 > 8 ? begin - 8 : 0,
                                        [](const OffsetField &field, std::uint64_t at) { return field.at < at; });
    for (auto field = first; field != fields.end() && field->at < begin + length; ++field) {
        put_field(*field, result.data(), begin, length);
    }
    return result;
}

std::string differs()
{
    return "the marked archive differs from the exact edit of the original";
}

// Compares stretches of out with what they should hold: in's bytes four
// later, with the moved offsets where asked. One pair of buffers serves all.
class Comparison {
public:
    // Keeps a reference to the plan, which must outlive the comparison.
    Comparison(int in, int out, const MarkPlan &plan) : in_(in), out_(out), plan_(plan) {}

    std::string stretch(std::uint64_t in_at, std::uint64_t length, bool patch)
    {
        // Works in steps of at most buffer_size: 2.5 MiB takes two steps of 1 MiB and one of 0.5
        // MiB. A field that straddles two steps is handed to put_field in both.
        while (length > 0) {
            const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer_size));
            if (!read_all_at(in_, original_.get(), step, in_at) ||
                !read_all_at(out_, written_.get(), step, in_at + block_header_size)) {
                // A failed read that leaves errno at 0 is reported as a difference, not as a
                // system error.
                return errno == 0 ? differs() : system_failure("cannot read the marked archive back", errno);
            }
            const std::vector<unsigned char> expected =
                patch ? patched(original_.get(), in_at, step, plan_.layout.moved)
                      : std::vector<unsigned char>(original_.get(), original_.get() + step);
            if (std::memcmp(expected.data(), written_.get(), step) != 0) {
                return differs();
            }
            in_at += step;
            length -= step;
        }
        return {};
    }

private:
    int in_;
    int out_;
    const MarkPlan &plan_;
    std::unique_ptr<unsigned char[]> original_ = std::make_unique<unsigned char[]>(buffer_size);
    std::unique_ptr<unsigned char[]> written_ = std::make_unique<unsigned char[]>(buffer_size);
};

std::string verify_bytes(int in, int out, const MarkPlan &plan)
{
    const ArchiveLayout &layout = plan.layout;
    struct stat written {};
    if (fstat(out, &written) != 0) {
        return system_failure("cannot read the marked archive back", errno);
    }
    // The size is settled first: an original of 1000 bytes must give 1004. Extra bytes at the end
    // would otherwise go unnoticed, since the stretches below cover only the expected length.
    if (static_cast<std::uint64_t>(written.st_size) != layout.size + block_header_size) {
        return differs();
    }
    const std::vector<unsigned char> header = marked_header(plan);
    std::vector<unsigned char> got(header.size());
    if (!read_all_at(out, got.data(), got.size(), 0)) {
        return system_failure("cannot read the marked archive back", errno);
    }
    if (got != header) {
        return differs();
    }
    Comparison comparison(in, out, plan);
    // Limits the first stretch to the bytes before the central directory. Those from the directory
    // on hold moved offsets and must be compared with patching, as the next call does.
    const std::uint64_t data_length = layout.ends.directory_offset - layout.marker_at;
    std::string reason = comparison.stretch(layout.marker_at, std::min(data_length, compared_after_marker), false);
    if (reason.empty()) {
        reason = comparison.stretch(layout.ends.directory_offset, layout.size - layout.ends.directory_offset, true);
    }
    // Every later local header, which the bulk copy carried.
    for (const auto &[at, length] : layout.local_headers) {
        // The header at offset 0 is skipped: its extra field has grown, so it was compared with
        // marked_header above. Once a reason is set, the remaining headers are passed over.
        if (reason.empty() && at > 0) {
            reason = comparison.stretch(at, length, false);
        }
    }
    return reason;
}

std::string verify_beginning(int out)
{
    const auto beginning = std::make_unique<unsigned char[]>(archive_read_size);
    // One read of the same size as the one that check_archive_bytes judges elsewhere; a null
    // result from it means that the marker was found.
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
        // The length follows each field's bytes, so bytes cannot shift between neighbours unseen:
        // name "ab" with comment "c" feeds the hash differently from name "a" with comment "bc".
        const std::uint64_t end = length;
        for (unsigned shift = 0; shift < 64; shift += 8) {
            hash = (hash ^ ((end >> shift) & 0xFFU)) * 0x100000001B3U;
        }
    };
    // Widening every number to 64 bits leaves no padding in the array, whose bytes are hashed as
    // they lie in memory. The digests thus depend on the machine's byte order and suit comparison
    // within one run, not storage.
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

// The digests of every entry of the archive on fd, as libzip reads it; the
// marker block added to the local extra field of entry `marked` (none where
// marked is past the end).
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
        // The index is libzip's, in central directory order, so the marked entry need not be
        // number 0.
        if (static_cast<std::uint64_t>(index) == marked) {
            entry.local_extra.append(reinterpret_cast<const char *>(marker_block_bytes), block_header_size);
        }
        digests.push_back(digest(entry));
    }
    return {};
}

std::string verify_entries(int out, const MarkPlan &plan)
{
    std::vector<std::uint64_t> written;
    // UINT64_MAX matches no index: the written file already holds the marker, so nothing is added.
    const std::string reason = entry_digests(out, UINT64_MAX, written);
    if (!reason.empty()) {
        return "the marked archive cannot be read back: " + reason;
    }
    // Comparing the vectors checks the number of entries and their order as well as each digest.
    return written == plan.entry_digests ? std::string() : "the marked archive's entries differ from the original's";
}

}  // namespace

std::string refuse_beginning(int fd, std::uint64_t size, const unsigned char *bytes, ssize_t count)
{
    const Start start = classify_start(fd, size, bytes, count);
    if (start.kind == StartKind::local_header) {
        const HeaderFacts facts = read_header_facts(bytes, count);
        // A count below archive_read_size means the file ended: extra_end 250 with count 200 is a
        // cut header. After a full read the file may go on, and the next test decides.
        if (!facts.has_signature || (facts.extra_end > count && count < static_cast<ssize_t>(archive_read_size))) {
            return "damaged: the first entry's header runs past the end of the file";
        }
        // The marker must end within the read: extra_end 65,531 leaves just enough room, 65,532
        // does not.
        if (facts.extra_end + block_header_size > static_cast<long long>(archive_read_size)) {
            return "the first entry's extra field would end after byte 65,535 with the marker";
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
    // Reads up to extra_end without a check, which is within count only because refuse_beginning
    // accepted these bytes.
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
    // Without an entry at that index, no digest would have received the marker, and the later
    // comparison would be against the wrong expectation.
    if (plan.entry_digests.size() <= plan.layout.first_entry) {
        return "damaged: libzip finds fewer entries in it than its central directory holds";
    }
    return {};
}

std::string copy_bytes(int in, int out, std::uint64_t from, std::uint64_t to, std::uint64_t length)
{
    // With no fields to move, this is a plain copy.
    return shifted_copy(in, out, from, to, length, {});
}

// The first header with the marker, then every later byte four further on.
std::string write_marked(int in, int out, const MarkPlan &plan)
{
    const std::vector<unsigned char> header = marked_header(plan);
    if (!write_all_at(out, header.data(), header.size(), 0)) {
        return write_failure(errno);
    }
    const ArchiveLayout &layout = plan.layout;
    // With size 1000 and marker_at 60, the header takes bytes 0 to 63 and the other 940 bytes go
    // from 60 to 64, ending at 1004.
    return shifted_copy(in, out, layout.marker_at, layout.marker_at + block_header_size, layout.size - layout.marker_at,
                        layout.moved);
}

std::string verify_marked(int in, int out, const MarkPlan &plan)
{
    // The checks stop at the first failure, so libzip opens the result only after its bytes have
    // matched.
    std::string reason = verify_beginning(out);
    if (reason.empty()) {
        reason = verify_bytes(in, out, plan);
    }
    if (reason.empty()) {
        reason = verify_entries(out, plan);
    }
    return reason;
}
