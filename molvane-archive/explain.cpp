/*
 * Turns a refused beginning of a file into one line of reason, using the bytes already read and
 * the error number of that read. explain_rejection goes from the coarsest cause to the finest:
 * failed read, too few bytes, no signature, extra field beyond the bytes, and last a walk over the
 * blocks. That order matters, as the walk reads up to extra_end without checking it against count.
 */
#include "explain.h"

#include "check_archive.h"
#include "system_calls.h"

#include <cstdio>
#include <string>

namespace {

std::string hex16(unsigned value)
{
    // Six characters and the terminating null fit, as the ids passed in are 16-bit.
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

std::string count_of(long long count, const char *noun)
{
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// Where a local file header first stands after offset 0, or -1.
long long later_signature(const unsigned char *bytes, ssize_t count)
{
    // Offset 0 is left to the caller's own test, so a hit is also the number of bytes before the
    // header.
    for (ssize_t offset = 1; offset + 4 <= count; ++offset) {
        if (read_le32(bytes + offset) == local_header_signature) {
            return offset;
        }
    }
    return -1;
}

std::string explain_signature(const HeaderFacts &facts)
{
    std::string reason = "does not begin with a ZIP local file header";
    if (facts.stub_length > 0) {
        reason += "; one begins after " + count_of(facts.stub_length, "byte") +
                  " of other data (a script or a self-extracting stub, perhaps)";
    }
    return reason;
}

std::string explain_extent(ssize_t count)
{
    // A read that came back full does not show where the file ends; only a shorter one is put down
    // to the end of the file.
    if (count >= static_cast<ssize_t>(archive_read_size)) {
        return "the first entry's extra field ends after the first 65,535 bytes";
    }
    return "the first entry's extra field runs past the end of the file (" + count_of(count, "byte") + ")";
}

// Walks the blocks as the runner does and says where the walk ended.
std::string explain_walk(const unsigned char *bytes, const HeaderFacts &facts, const std::string &file)
{
    std::string ids;
    long long cursor = facts.extra_begin;
    while (cursor + block_header_size <= facts.extra_end) {
        const unsigned id = read_le16(bytes + cursor);
        // With a 4-byte block header and an extra field at [40, 50), a block of size 2 at 40 leads
        // to 46; size 1 there gives 51 and is reported as running past.
        const long long next = cursor + block_header_size + read_le16(bytes + cursor + 2);
        if (next > facts.extra_end) {
            return "the size of block " + hex16(id) + " runs past the end of the first entry's extra field";
        }
        ids += (ids.empty() ? "" : ", ") + hex16(id);
        cursor = next;
    }
    if (cursor < facts.extra_end) {
        return "the first entry's extra field ends in " + count_of(facts.extra_end - cursor, "byte") +
               " too few for a block";
    }
    // The walk does not look for the marker itself: it infers its absence from the refusal once
    // the blocks end exactly at extra_end.
    const std::string blocks = ids.empty() ? "is empty and" : "(blocks " + ids + ")";
    return "the first entry's extra field " + blocks + " has no marker block; `molvane-archive mark " + file +
           "` adds one";
}

}  // namespace

HeaderFacts read_header_facts(const unsigned char *bytes, ssize_t count)
{
    HeaderFacts facts;
    facts.has_signature = count >= local_header_size && read_le32(bytes) == local_header_signature;
    if (!facts.has_signature) {
        facts.stub_length = later_signature(bytes, count);
        return facts;
    }
    // Both lengths come from the file, so extra_end may exceed count.
    facts.extra_begin = local_header_size + read_le16(bytes + name_length_offset);
    facts.extra_end = facts.extra_begin + read_le16(bytes + extra_length_offset);
    return facts;
}

std::string explain_rejection(const unsigned char *bytes, ssize_t count, int read_error, const std::string &file)
{
    if (count < 0) {
        return system_failure("cannot read", read_error);
    }
    if (count < archive_min_count) {
        return count_of(count, "byte") + "; an application archive has at least " + std::to_string(archive_min_count);
    }
    const HeaderFacts facts = read_header_facts(bytes, count);
    if (!facts.has_signature) {
        return explain_signature(facts);
    }
    if (facts.extra_end > count) {
        return explain_extent(count);
    }
    return explain_walk(bytes, facts, file);
}
