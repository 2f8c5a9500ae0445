/*
 * Judges whether an archive can take the marker, plans the edit and writes the marked copy.
 * refuse_beginning must accept the bytes before plan_marking slices the header out of them, and
 * write_marked needs the finished plan. The plan holds no list of moved offsets: MovedFields reads
 * the directory again from `in` during the copy, so the original must stay unchanged until then.
 */
#include "mark/mark.h"

#include "base/system_calls.h"
#include "mark/shifted_copy.h"
#include "zip/archive_start.h"
#include "zip/zip_format.h"

#include <cerrno>
#include <iterator>

namespace {

// The first local header with its extra field four bytes longer, and the
// marker block after it.
std::vector<unsigned char> marked_header(const MarkPlan &plan)
{
    std::vector<unsigned char> header = plan.header;
    // An extra field of 28 bytes becomes 32. The sum fits 16 bits because refuse_beginning keeps
    // the header and marker within archive_read_size.
    const unsigned extra_length = read_le16(header.data() + extra_length_offset) + block_header_size;
    header[extra_length_offset] = static_cast<unsigned char>(extra_length);
    header[extra_length_offset + 1] = static_cast<unsigned char>(extra_length >> 8U);
    header.insert(header.end(), std::begin(marker_block_bytes), std::end(marker_block_bytes));
    return header;
}

}  // namespace

std::string refuse_beginning(int fd, std::uint64_t size, const unsigned char *bytes, ssize_t count)
{
    const Start start = classify_start(fd, size, bytes, count);
    if (start.kind == StartKind::local_header) {
        const HeaderFacts facts = read_header_facts(bytes, count);
        if (!facts.has_signature || (facts.extra_end > count && count < static_cast<ssize_t>(archive_read_size))) {
            return "damaged: the first entry's header runs past the end of the file";
        }
        if (facts.extra_end + block_header_size > static_cast<long long>(archive_read_size)) {
            return "the first entry's extra field would end after byte 65,535 with the marker";
        }
        // Room alone is not enough: a reader walks the extra field block by block, so the blocks
        // before the marker must lead up to it.
        const std::string problem = first_extra_problem(bytes, facts);
        if (problem.empty()) {
            return {};
        }
        // Bytes that are no block are mostly an aligner's padding.
        const bool padding = problem.find("no block") != std::string::npos;
        // The hint in brackets depends on the words "no block" in the text from
        // first_extra_problem; rewording that message would drop it.
        return problem + "; a marker block added to it would not be found" +
               (padding ? " (an aligner's padding, perhaps: mark the archive before aligning it, or make it anew "
                          "with molvane-archive create)"
                        : "");
    }
    if (start.kind == StartKind::after_stub) {
        return other_data_before(static_cast<std::uint64_t>(start.stub_length),
                                 "(a script or a self-extracting stub, perhaps)", "its first entry");
    }
    return start.kind == StartKind::unknown ? "not a ZIP file: it does not begin with a ZIP local file header"
                                            : describe_start(start);
}

std::string plan_marking(int fd, std::uint64_t size, const unsigned char *bytes, ssize_t count, MarkPlan &plan)
{
    const HeaderFacts facts = read_header_facts(bytes, count);
    plan.header.assign(bytes, bytes + facts.extra_end);
    // Must be set before read_layout, whose directory walk uses these flags to report an encrypted
    // directory when the first record cannot be read.
    plan.layout.first_flags = read_le16(bytes + local_field::flags);
    return read_layout(fd, size, static_cast<std::uint64_t>(facts.extra_end), plan.layout);
}

std::string copy_bytes(int in, int out, std::uint64_t from, std::uint64_t to, std::uint64_t length)
{
    return shifted_copy(in, out, from, to, length, nullptr);
}

// The first header with the marker, then every later byte four further on.
std::string write_marked(int in, int out, const MarkPlan &plan)
{
    const std::vector<unsigned char> header = marked_header(plan);
    if (!write_all_at(out, header.data(), header.size(), 0)) {
        return write_failure(errno);
    }
    const ArchiveLayout &layout = plan.layout;
    // Yields each field once, going forward, so every copy needs a new one.
    MovedFields moved(in, layout);
    return shifted_copy(in, out, layout.marker_at, layout.marker_at + marker_size, layout.size - layout.marker_at,
                        &moved);
}
