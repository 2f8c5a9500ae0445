#include "check/verdict.h"

#include "base/shown_name.h"
#include "base/system_calls.h"
#include "check/explain.h"
#include "check_archive.h"
#include "mark/beginning.h"
#include "mark/mark.h"

#include <cerrno>

namespace {

// What check adds to a missing marker: the command that adds one, where
// mark would succeed, or what stands in the way. A file reached through a
// link in /proc has no name to be replaced: only a copy can be marked.
std::string advice(const Beginning &beginning, const std::string &file, bool has_directory)
{
    std::string reason = refuse_beginning(beginning.fd(), beginning.size(), beginning.bytes.get(), beginning.count);
    MarkPlan plan;
    if (reason.empty()) {
        reason = plan_marking(beginning.fd(), beginning.size(), beginning.bytes.get(), beginning.count, plan);
    }
    if (reason.empty() && !has_directory) {
        return "; `molvane-archive mark -o OUTPUT " + pasteable(file) +
               "` writes a marked copy (a link in /proc names no file to replace)";
    }
    if (reason.empty()) {
        return "; `molvane-archive mark " + pasteable(file) + "` adds one";
    }
    return "; molvane-archive mark cannot add one: " + reason;
}

}  // namespace

std::string verdict_of(const std::string &file, bool &passes)
{
    passes = false;
    Place place;
    Beginning beginning;
    bool is_directory = false;
    std::string reason = open_to_read(file, place, beginning, is_directory);
    if (is_directory) {
        reason = system_failure("cannot read", EISDIR);
    }
    if (reason.empty()) {
        beginning.read_once();
        if (check_archive_bytes(beginning.bytes.get(), beginning.count) == nullptr) {
            passes = true;
            return "application archive";
        }
        bool missing_marker = false;
        reason = explain_rejection(beginning.fd(), beginning.size(), beginning.bytes.get(), beginning.count,
                                   beginning.read_error, missing_marker);
        if (missing_marker) {
            reason += advice(beginning, file, place.has_directory());
        }
    }
    return "not an application archive: " + reason;
}
