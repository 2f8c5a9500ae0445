/*
 * Judges how a file begins from the bytes already read and, where these do not settle it, from the
 * end records on fd. classify_start tries its cases in order and returns at the first that fits,
 * so later cases rely on the earlier ones having failed; describe_start puts the result into
 * words. read_header_facts and first_extra_problem work on the bytes alone: the first bounds the
 * first entry's extra field, the second walks the blocks inside those bounds.
 */
#include "zip/archive_start.h"

#include "zip/zip_format.h"
#include "zip/zip_reader.h"

#include <cstdio>
#include <string>

namespace {

// Where a local file header first stands after offset 0, or -1.
long long later_signature(const unsigned char *bytes, ssize_t count)
{
    // Offset 0 is left out because classify_start has already tested it. A count of -1 or below 5
    // gives no pass at all.
    for (ssize_t offset = 1; offset + 4 <= count; ++offset) {
        if (read_le32(bytes + offset) == local_header_signature) {
            return offset;
        }
    }
    return -1;
}

const char join_hint[] = "join the segments first (zip -s 0 IN.zip --out OUT.zip)";

std::string explain_signature(const Start &start)
{
    std::string reason = "does not begin with a ZIP local file header";
    if (start.kind == StartKind::after_stub) {
        reason += "; one begins after " + count_of(start.stub_length, "byte") +
                  " of other data (a script or a self-extracting stub, perhaps)";
    }
    return reason;
}

bool first_segment(const unsigned char *bytes, ssize_t count)
{
    // The count is tested first, since the reads below need 8 bytes.
    return count >= 8 && (read_le32(bytes) == spanning_signature || read_le32(bytes) == single_segment_signature) &&
           read_le32(bytes + 4) == local_header_signature;
}

// Whether the end records on fd say that the archive is whole: one
// segment that holds every entry.
bool whole_archive(int fd, std::uint64_t size)
{
    // Without readable end records the answer is no, and classify_start then takes the file for a
    // first segment.
    EndRecords ends;
    return find_end_records(fd, size, ends).empty() && ends.segment == 0 && ends.directory_segment == 0 &&
           ends.segments == 1 && ends.entries_here == ends.entries && ends.entries > 0;
}

}  // namespace

std::string hex16(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

std::string count_of(long long count, const char *noun)
{
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string first_extra_problem(const unsigned char *bytes, const HeaderFacts &facts)
{
    // The bytes must be readable up to extra_end. With 4-byte block headers, a field over [35, 47)
    // whose first block has size 5 moves the cursor to 44; the 3 bytes left cannot hold a header
    // and are reported as stray. Facts without a signature give an empty range and so no problem.
    long long cursor = facts.extra_begin;
    while (cursor + block_header_size <= facts.extra_end) {
        const long long next = cursor + block_header_size + read_le16(bytes + cursor + 2);
        if (next > facts.extra_end) {
            return "the size of block " + hex16(read_le16(bytes + cursor)) +
                   " runs past the end of the first entry's extra field";
        }
        cursor = next;
    }
    const long long stray = facts.extra_end - cursor;
    if (stray > 0) {
        return "the first entry's extra field ends in " + count_of(stray, "byte") +
               (stray == 1 ? " that is no block" : " that are no block");
    }
    return {};
}

HeaderFacts read_header_facts(const unsigned char *bytes, ssize_t count)
{
    HeaderFacts facts;
    // A failed read's count of -1 fails here too, leaving both bounds at 0.
    facts.has_signature = count >= local_header_size && read_le32(bytes) == local_header_signature;
    if (!facts.has_signature) {
        return facts;
    }
    facts.extra_begin = local_header_size + read_le16(bytes + name_length_offset);
    facts.extra_end = facts.extra_begin + read_le16(bytes + extra_length_offset);
    return facts;
}

Start classify_start(int fd, std::uint64_t size, const unsigned char *bytes, ssize_t count)
{
    Start start;
    // Four bytes are enough here, while read_header_facts wants the whole header: a file cut off
    // within it is still a local_header.
    if (count >= 4 && read_le32(bytes) == local_header_signature) {
        start.kind = StartKind::local_header;
        return start;
    }
    if (first_segment(bytes, count)) {
        start.kind = whole_archive(fd, size) ? StartKind::whole_behind_spanning_marker : StartKind::first_segment;
        return start;
    }
    EndRecords ends;
    const bool found = find_end_records(fd, size, ends).empty();
    // This must come before the stub search, which would find the first entry's header behind the
    // directory and report the directory as a stub.
    if (count >= 4 && read_le32(bytes) == directory_record_signature && ends.end_record_at > 0 &&
        ends.directory_offset == 0) {
        start.kind = StartKind::directory_first;
        return start;
    }
    if (found) {
        if (ends.segment != 0) {
            start.kind = StartKind::other_segment;
            return start;
        }
        // An end record further in does not count as an empty archive, since other data stands
        // before it.
        if (ends.entries == 0 && ends.end_record_at == 0) {
            start.kind = StartKind::empty_archive;
            return start;
        }
    }
    // Where the central directory says, or else the first local header
    // within the bytes read (a stub may hold those four bytes itself).
    start.stub_length = found ? archive_start(fd, size, ends) : -1;
    // This search sees just the bytes read, so a header beyond them leaves the kind unknown and
    // stub_length at -1.
    if (start.stub_length <= 0) {
        start.stub_length = later_signature(bytes, count);
    }
    if (start.stub_length > 0) {
        start.kind = StartKind::after_stub;
    }
    return start;
}

std::string describe_start(const Start &start)
{
    switch (start.kind) {
    case StartKind::empty_archive:
        return "an empty ZIP archive: it has no entry to carry the marker";
    case StartKind::first_segment:
        return std::string("the first segment of a split archive; ") + join_hint;
    case StartKind::whole_behind_spanning_marker:
        return "one whole ZIP archive with a 4-byte spanning marker before its first entry, which the runner "
               "cannot take (and marking cannot remove)";
    case StartKind::other_segment:
        return std::string("a later segment of a split archive; ") + join_hint;
    case StartKind::directory_first:
        return "it begins with its central directory, before its entries, where the runner needs the first entry's "
               "local header";
    default:
        return explain_signature(start);
    }
}
