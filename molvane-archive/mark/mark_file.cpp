#include "mark/mark_file.h"

#include "base/shown_name.h"
#include "base/system_calls.h"
#include "check_archive.h"
#include "mark/beginning.h"
#include "mark/mark.h"
#include "mark/read_back.h"
#include "paths/protections.h"
#include "paths/replace_file.h"

namespace {

// Writes into the new file what is to replace the target, checked.
std::string write_result(const Beginning &beginning, bool marked, const NewFile &file)
{
    if (marked) {
        return copy_bytes(beginning.fd(), file.fd(), 0, 0, beginning.size());
    }
    MarkPlan plan;
    std::string reason = plan_marking(beginning.fd(), beginning.size(), beginning.bytes.get(), beginning.count, plan);
    if (reason.empty()) {
        reason = write_marked(beginning.fd(), file.fd(), plan);
    }
    if (reason.empty()) {
        reason = verify_marked(beginning.fd(), file.fd());
    }
    return reason;
}

}  // namespace

std::string mark_file(const std::string &input, const std::string &output)
{
    Place source;
    Beginning beginning;
    bool is_directory = false;
    std::string reason = open_to_read(input, source, beginning, is_directory);
    if (is_directory) {
        return "is a directory";
    }
    if (!reason.empty()) {
        return reason;
    }
    beginning.read_once();
    if (beginning.count < 0) {
        return system_failure("cannot read", beginning.read_error);
    }
    Place destination;
    if (!output.empty() && !(reason = destination.find(output, false)).empty()) {
        return reason;
    }
    // OUTPUT that is FILE by FILE's own name is in place; by another name
    // (a hard link, perhaps another user's) it would give that name a copy
    // with FILE's owner and set-ID bits, or mark FILE where its user did not
    // name it.
    const bool in_place = output.empty() || destination.same_name(source);
    if (!in_place && destination.same_inode(beginning.status)) {
        return "cannot write " + shown(output) + ": OUTPUT is another name of FILE";
    }
    Place &target = output.empty() ? source : destination;
    const bool marked = check_archive_bytes(beginning.bytes.get(), beginning.count) == nullptr;
    if (marked && in_place) {
        return {};
    }
    if (!marked &&
        !(reason = refuse_beginning(beginning.fd(), beginning.size(), beginning.bytes.get(), beginning.count))
             .empty()) {
        return reason;
    }
    if (!target.has_directory()) {
        return "it is a link in /proc, which names no file in a directory to replace; name the file itself, or "
               "mark it with -o OUTPUT";
    }

    NewFile file;
    reason = file.create_in(target);
    if (reason.empty()) {
        reason = write_result(beginning, marked, file);
    }
    if (reason.empty()) {
        // In place the file keeps the owner, permissions and attributes of
        // the inode that was read; a new OUTPUT is the caller's, with the
        // input's permission bits less the umask and no others.
        reason = in_place ? keep_protections(beginning.fd(), file.fd(), beginning.status)
                          : give_permissions(file.fd(), beginning.status.st_mode & ~current_umask());
    }
    if (reason.empty()) {
        reason = file.commit(target, shown(output));
    }
    return reason;
}
