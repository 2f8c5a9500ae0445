/*
 * Narrows down the reason in stages: the read itself, the kind of start, the least count, the
 * signature, then the extent of the extra field. Blocks are walked only once all of these hold,
 * and only that walk sets missing_marker, so every earlier return leaves it false.
 */
#include "check/explain.h"

#include "base/system_calls.h"
#include "zip/archive_start.h"
#include "zip/zip_format.h"

#include <cstdio>
#include <string>

namespace {

std::string explain_extent(ssize_t count)
{
    // A count that fills the read limit says nothing of where the file ends, so only a shorter one
    // is blamed on the file.
    if (count >= static_cast<ssize_t>(archive_read_size)) {
        return "the first entry's extra field ends after the first 65,535 bytes";
    }
    return "the first entry's extra field runs past the end of the file (" + count_of(count, "byte") + ")";
}

// Walks the blocks as the runner does and says where the walk ended.
std::string explain_walk(const unsigned char *bytes, const HeaderFacts &facts, bool &missing_marker)
{
    const std::string problem = first_extra_problem(bytes, facts);
    if (!problem.empty()) {
        return problem + "; molvane-archive mark cannot add a marker block to it";
    }
    std::string ids;
    // The caller has checked that extra_end is within count, which keeps these reads inside the
    // bytes. A block of length 0 still advances the cursor by its header, so the loop ends.
    for (long long cursor = facts.extra_begin; cursor + block_header_size <= facts.extra_end;) {
        ids += (ids.empty() ? "" : ", ") + hex16(read_le16(bytes + cursor));
        cursor += block_header_size + read_le16(bytes + cursor + 2);
    }
    const std::string blocks = ids.empty() ? "is empty and" : "(blocks " + ids + ")";
    missing_marker = true;
    return "the first entry's extra field " + blocks + " has no marker block";
}

}  // namespace

std::string explain_rejection(int fd, std::uint64_t size, const unsigned char *bytes, ssize_t count, int read_error,
                              bool &missing_marker)
{
    missing_marker = false;
    if (count < 0) {
        return system_failure("cannot read", read_error);
    }
    const Start start = classify_start(fd, size, bytes, count);
    // These three kinds go on to the checks below, which may give a closer reason.
    if (start.kind != StartKind::local_header && start.kind != StartKind::unknown &&
        start.kind != StartKind::after_stub) {
        return describe_start(start);
    }
    if (count < archive_min_count) {
        return count_of(count, "byte") + "; an application archive has at least " + std::to_string(archive_min_count);
    }
    const HeaderFacts facts = read_header_facts(bytes, count);
    if (!facts.has_signature) {
        return describe_start(start);
    }
    if (facts.extra_end > count) {
        return explain_extent(count);
    }
    return explain_walk(bytes, facts, missing_marker);
}
