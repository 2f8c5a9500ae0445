/*
 * Turns SOURCE words into specs, then specs into opened descriptors or link targets. read_source
 * parses one word, and read_source_list passes it each non-empty item of a list; open_sources
 * later tests every spec against the excludes, walks its path and opens what the walk found. The
 * walk's result carries a status, and a file or directory opened afterwards is accepted only if it
 * is still that inode. Functions that can fail return an empty string on success and the reason
 * otherwise, so a caller must test for emptiness before using what was filled in.
 */
#include "create/archive_sources.h"

#include "base/file_kind.h"
#include "base/held_fd.h"
#include "base/shown_name.h"
#include "base/system_calls.h"
#include "paths/resolve_path.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t longest_name = 0xFFFF;  // a ZIP entry's name length field
constexpr std::size_t sources_shown = 3;

// Why NAME may not name an entry, or empty.
std::string name_problem(const std::string &name)
{
    // Must come first: front() below is undefined on an empty string.
    if (name.empty()) {
        return "its NAME is empty";
    }
    if (name.front() == '/') {
        return "its NAME is absolute";
    }
    if (name.find('\0') != std::string::npos) {
        return "its NAME holds a NUL byte";
    }
    if (name.size() > longest_name) {
        return "its NAME is longer than a ZIP file can hold";
    }
    // The bound is <= so that a trailing slash is caught: for "a/" the second round starts at 2,
    // the size, and finds an empty component. For "a" the next start is 2, past the size of 1, and
    // the loop ends.
    for (std::size_t at = 0; at <= name.size();) {
        std::size_t slash = name.find('/', at);
        if (slash == std::string::npos) {
            slash = name.size();
        }
        const std::string component = name.substr(at, slash - at);
        if (component.empty()) {
            return "its NAME holds an empty component";
        }
        // Whole components are compared, so "a/../b" is refused while "..a" passes.
        if (component == "." || component == "..") {
            return "its NAME holds a '" + component + "' component";
        }
        at = slash + 1;
    }
    return {};
}

// A refusal's own text wins; the error number is used only when there is none.
std::string walk_failure(const WalkFailure &failure)
{
    return failure.refusal.empty() ? std::string(std::strerror(failure.error)) : failure.refusal;
}

// Opens what the path walk found, through its own descriptor, or (without
// /proc) by its name in the directory held, not following a link; only as
// the inode found. Returns empty or the reason.
std::string open_found(const Resolved &found, int flags, HeldFd &opened)
{
    // Opening "." relative to the held descriptor reaches the same directory even if its path has
    // been renamed since the walk.
    if ((flags & O_DIRECTORY) != 0) {
        opened.reset(openat(found.file.get(), ".", flags | O_CLOEXEC));
    } else {
        opened.reset(open(("/proc/self/fd/" + std::to_string(found.file.get())).c_str(), flags | O_NOCTTY | O_CLOEXEC));
    }
    // ENOENT is what the open above gives where /proc is not mounted. By now the name may belong
    // to another file, which the inode comparison below catches.
    if (opened.get() < 0 && errno == ENOENT && found.parent.get() >= 0 && (flags & O_DIRECTORY) == 0) {
        opened.reset(openat(found.parent.get(), found.name.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    }
    struct stat status {};
    if (opened.get() < 0) {
        return std::strerror(errno);
    }
    // A failed fstat counts as a change too. The descriptor is dropped, so a caller never receives
    // one for a different file.
    if (fstat(opened.get(), &status) != 0 || !same_inode(status, found.status)) {
        opened.reset();
        return "it changed while it was being opened";
    }
    return {};
}

// The list's bytes: standard input, or the file the path walk finds (a
// regular file or a pipe, such as /dev/fd/N from the shell).
std::string read_list_bytes(const std::string &file, std::string &bytes)
{
    // Stays unset for "-", where STDIN_FILENO is read directly and is not this function's to
    // close.
    HeldFd opened;
    if (file != "-") {
        Resolved found;
        WalkFailure failure;
        if (!resolve_path(file, false, found, failure)) {
            return walk_failure(failure);
        }
        if (!S_ISREG(found.status.st_mode) && !S_ISFIFO(found.status.st_mode)) {
            return "it is not a regular file or a pipe";
        }
        // Without O_NONBLOCK, opening a named pipe waits until it has a writer, and the reads
        // below then wait for data.
        std::string reason = open_found(found, O_RDONLY, opened);
        if (!reason.empty()) {
            return reason;
        }
    }
    const int fd = file == "-" ? STDIN_FILENO : opened.get();
    char buffer[65536];
    // A pipe may hand over less than a full buffer at a time, so only a read of 0 ends the list; a
    // read interrupted by a signal is repeated.
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return system_failure("cannot read it", errno);
        }
        if (got == 0) {
            return {};
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

// Opens what the walk found at a SOURCE's PATH as an entry. Returns empty
// or the refusal.
std::string open_resolved(const SourceSpec &spec, Resolved &found, OpenedSource &opened)
{
    const std::string shown_path = shown(spec.path);
    const std::string cannot = "cannot archive " + shown_path + ": ";
    opened.status = found.status;
    const mode_t type = found.status.st_mode & S_IFMT;
    auto held = std::make_shared<HeldDirectory>();
    held->shown = shown_path;
    held->name_length = spec.name.size();
    std::string reason;
    if (type == S_IFDIR) {
        opened.kind = EntryKind::directory;
        held->shown = shown_root_of(spec.path);
        // For a directory the length includes the slash after NAME: "lib" gives 4, where a file
        // named "lib" keeps 3. A DIR has no NAME and gives 0.
        held->name_length = spec.name.empty() ? 0 : spec.name.size() + 1;
        reason = open_found(found, O_RDONLY | O_DIRECTORY, held->fd);
    } else if (type == S_IFREG) {
        opened.kind = EntryKind::file;
        if (found.parent.get() >= 0) {
            // As any file the walk finds in a directory (tree_walk.h).
            reason = other_names_refusal(found.parent.get(), found.status, shown_path);
            // Returned as it stands; a reason that reaches the end of the function gets "cannot
            // read" and the path put before it.
            if (!reason.empty()) {
                return reason;
            }
        }
        // If the fallback by name meets a pipe put in the file's place, O_NONBLOCK lets the open
        // return instead of waiting for a writer, and the inode check then refuses it.
        reason = open_found(found, O_RDONLY | O_NONBLOCK, opened.file);
    } else if (type == S_IFLNK) {
        opened.kind = EntryKind::link;
        // Only the target text is kept for a link; neither opened.file nor held->fd is set.
        if (!read_link_target(found.file.get(), found.status, opened.target)) {
            return cannot + system_failure("cannot read the link", errno);
        }
    } else {
        return cannot + "it is " + special_kind(found.status.st_mode) +
               "; only files, directories and symbolic links are archived";
    }
    if (!reason.empty()) {
        return "cannot read " + shown_path + ": " + reason;
    }
    opened.held = std::move(held);
    return {};
}

// Opens one SOURCE, unless excludes leave it out (`kept` false).
std::string open_source(const SourceSpec &spec, const NamePatterns &excludes, OpenedSource &opened, bool &kept)
{
    // Tests the directories above the entry, outermost first: for "a/b/c" it asks about "a", then
    // "a/b". The full name is left to the tests below.
    for (std::size_t slash = spec.name.find('/'); slash != std::string::npos; slash = spec.name.find('/', slash + 1)) {
        if (excludes.excluded(spec.name.substr(0, slash), true)) {
            kept = false;
            return {};
        }
    }
    // The type is not known before the walk, so a name is dropped here only if it is excluded both
    // as a directory and as anything else. Its PATH is then never looked at, and a missing one is
    // no error.
    if (!spec.name.empty() && excludes.excluded(spec.name, true) && excludes.excluded(spec.name, false)) {
        kept = false;  // whatever it is
        return {};
    }
    Resolved found;
    WalkFailure failure;
    const bool walked = spec.name.empty() ? resolve_path(spec.path, false, found, failure)
                                          : resolve_path_to_link(spec.path, found, failure);
    if (!walked) {
        return "cannot read " + shown(spec.path) + ": " + walk_failure(failure);
    }
    // No system call has failed here; ENOTDIR only supplies the usual wording.
    if (spec.name.empty() && !S_ISDIR(found.status.st_mode)) {
        return "cannot read " + shown(spec.path) + ": " + std::strerror(ENOTDIR);
    }
    // Settles patterns that treat directories differently, now that the type is known. A link
    // taken as a link is tested as a non-directory, even if it points to one. A DIR itself is
    // never excluded.
    kept = spec.name.empty() || !excludes.excluded(spec.name, S_ISDIR(found.status.st_mode));
    opened.name = spec.name;
    opened.path = spec.path;
    return kept ? open_resolved(spec, found, opened) : std::string();
}

}  // namespace

std::string open_sources(const std::vector<SourceSpec> &specs, const NamePatterns &excludes,
                         std::vector<OpenedSource> &sources)
{
    for (const SourceSpec &spec : specs) {
        OpenedSource opened;
        bool kept = true;
        std::string reason = open_source(spec, excludes, opened, kept);
        if (!reason.empty()) {
            return reason;
        }
        // Being left out is not an error, so sources can end up shorter than specs, or empty.
        if (kept) {
            sources.push_back(std::move(opened));
        }
    }
    return {};
}

std::string read_source(const std::string &word, SourceSpec &source)
{
    source.word = word;
    const std::size_t equals = word.find('=');
    // rfind with position 0 tests only the start of the word. "a=b=c" gives the name "a" and the
    // path "b=c", while "./a=b" is a DIR with its path unchanged.
    if (equals == std::string::npos || word.rfind("./", 0) == 0) {
        source.name.clear();
        source.path = word;
        return word.empty() ? "a SOURCE is empty" : std::string();
    }
    source.name = word.substr(0, equals);
    source.path = word.substr(equals + 1);
    std::string problem = name_problem(source.name);
    // A bad NAME is reported before a missing PATH, so "=" alone gives the message about NAME. The
    // fields of source are already filled when a word is refused.
    if (problem.empty() && source.path.empty()) {
        problem = "it gives no PATH";
    }
    return problem.empty() ? std::string() : "SOURCE " + shown(word) + ": " + problem;
}

std::string read_source_list(const std::string &file, bool null_separated, std::vector<SourceSpec> &sources)
{
    const std::string shown_list = file == "-" ? "the list on standard input" : "the list " + shown(file);
    std::string bytes;
    const std::string reason = read_list_bytes(file, bytes);
    if (!reason.empty()) {
        return "cannot read " + shown_list + ": " + reason;
    }
    const char separator = null_separated ? '\0' : '\n';
    std::size_t line = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t end = bytes.find(separator, at);
        if (end == std::string::npos) {
            end = bytes.size();
        }
        ++line;
        const std::string word = bytes.substr(at, end - at);
        at = end + 1;
        if (word.empty()) {
            continue;
        }
        SourceSpec source;
        // Only newline mode can meet a NUL here, since with null_separated it is the separator and
        // never part of a word.
        std::string problem =
            word.find('\0') != std::string::npos ? "a NUL byte in a line (use --null)" : read_source(word, source);
        if (!problem.empty()) {
            std::string where = shown_list;
            where += null_separated ? ", item " : ", line ";
            where += std::to_string(line) + ": ";
            return where + problem;
        }
        sources.push_back(std::move(source));
    }
    return {};
}

std::string shown_sources(const std::vector<SourceSpec> &sources)
{
    std::string text;
    for (std::size_t at = 0; at < sources.size() && at < sources_shown; ++at) {
        // Two sources read "a and b", three "a, b and c", and five "a, b, c and 2 more".
        text += (at == 0 ? "" : at + 1 == sources.size() ? " and " : ", ") + shown(sources[at].word);
    }
    if (sources.size() > sources_shown) {
        text += " and " + std::to_string(sources.size() - sources_shown) + " more";
    }
    return text;
}
