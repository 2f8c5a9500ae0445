// molvane-archive check FILE...: says of each FILE whether molvane runs it,
// and if not, why, judged by the runner's own check of the same bytes.
// molvane-archive mark [-o OUTPUT] FILE...: adds the marker block to the
// first entry of each ZIP FILE, replacing it (or writing OUTPUT) only by
// renaming a complete, verified and durable copy over it.
// molvane-archive create -o OUTPUT DIR: an application archive of the tree
// under DIR (create.cpp).
#include "check_archive.h"
#include "create.h"
#include "explain.h"
#include "mark.h"
#include "protections.h"
#include "read_back.h"
#include "replace_file.h"
#include "shown_name.h"
#include "system_calls.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef MOLVANE_VERSION
#define MOLVANE_VERSION "unknown"
#endif

namespace {

constexpr char usage_text[] = "Usage: molvane-archive check FILE...\n"
                              "       molvane-archive mark [-o OUTPUT] FILE...\n"
                              "       molvane-archive create [--level N] [--jobs N] -o OUTPUT DIR\n"
                              "       molvane-archive --help | --version\n"
                              "\n"
                              "check  says of each FILE whether molvane runs it, and if not, why.\n"
                              "mark   adds the marker block that molvane looks for to each ZIP FILE, in\n"
                              "       place; with -o, writes the marked copy of one FILE to OUTPUT.\n"
                              "create writes an application archive of every file, directory and link\n"
                              "       under DIR to OUTPUT, the same bytes from the same tree.\n";

constexpr int status_usage = 2;

// An open file and its first bytes, read as the runner reads them: one read
// of up to 65,535 bytes.
struct Beginning {
    int fd = -1;
    struct stat status {};
    std::unique_ptr<unsigned char[]> bytes = std::make_unique<unsigned char[]>(archive_read_size);
    ssize_t count = -1;
    int read_error = 0;

    Beginning() = default;
    ~Beginning()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    Beginning(const Beginning &) = delete;
    Beginning &operator=(const Beginning &) = delete;

    std::uint64_t size() const { return static_cast<std::uint64_t>(status.st_size); }

    void read_once()
    {
        count = read(fd, bytes.get(), archive_read_size);
        read_error = count < 0 ? errno : 0;
    }
};

std::string not_regular(mode_t mode)
{
    return "not a regular file (" + special_kind(mode) + ")";
}

// What check adds to a missing marker: the command that adds one, where
// mark would succeed, or what stands in the way. A file reached through a
// link in /proc has no name to be replaced: only a copy can be marked.
std::string advice(const Beginning &beginning, const std::string &file, bool has_directory)
{
    std::string reason = refuse_beginning(beginning.fd, beginning.size(), beginning.bytes.get(), beginning.count);
    MarkPlan plan;
    if (reason.empty()) {
        reason = plan_marking(beginning.fd, beginning.size(), beginning.bytes.get(), beginning.count, plan);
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

// Finds the file by one walk and opens it for reading where it is a regular
// file: a FIFO, socket or device is named, never opened. Returns empty or
// the reason; `is_directory` tells a directory apart.
std::string open_to_read(const std::string &file, Place &place, Beginning &beginning, bool &is_directory)
{
    std::string reason = place.find(file, true);
    is_directory = reason.empty() && S_ISDIR(place.status().st_mode);
    if (!reason.empty() || is_directory) {
        return reason;
    }
    if (!S_ISREG(place.status().st_mode)) {
        return not_regular(place.status().st_mode);
    }
    beginning.fd = place.open_for_reading(reason);
    if (beginning.fd >= 0 && fstat(beginning.fd, &beginning.status) != 0) {
        reason = system_failure("cannot open", errno);
    }
    return reason;
}

// check's verdict on one file, the line it prints (without the name).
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
        reason = explain_rejection(beginning.fd, beginning.size(), beginning.bytes.get(), beginning.count,
                                   beginning.read_error, missing_marker);
        if (missing_marker) {
            reason += advice(beginning, file, place.has_directory());
        }
    }
    return "not an application archive: " + reason;
}

// What is said of a file whose handling failed with an exception (memory
// running out, above all), so that the next file is still handled.
std::string exception_reason(const std::exception_ptr &caught)
{
    try {
        std::rethrow_exception(caught);
    } catch (const std::bad_alloc &) {
        return std::strerror(ENOMEM);
    } catch (const std::exception &error) {
        return shown(error.what());
    } catch (...) {
        return "an unexpected error";
    }
}

bool check_file(const std::string &file)
{
    bool passes = false;
    std::string line;
    try {
        line = verdict_of(file, passes);
    } catch (...) {
        line = "not an application archive: cannot check it: " + exception_reason(std::current_exception());
    }
    std::printf("%s: %s\n", shown(file).c_str(), line.c_str());
    return passes;
}

// Writes into the new file what is to replace the target, checked.
std::string write_result(const Beginning &beginning, bool marked, const NewFile &file)
{
    if (marked) {
        return copy_bytes(beginning.fd, file.fd(), 0, 0, beginning.size());
    }
    MarkPlan plan;
    std::string reason = plan_marking(beginning.fd, beginning.size(), beginning.bytes.get(), beginning.count, plan);
    if (reason.empty()) {
        reason = write_marked(beginning.fd, file.fd(), plan);
    }
    if (reason.empty()) {
        reason = verify_marked(beginning.fd, file.fd());
    }
    return reason;
}

// Marks input into output (empty: in place). Returns empty or the reason.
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
        !(reason = refuse_beginning(beginning.fd, beginning.size(), beginning.bytes.get(), beginning.count)).empty()) {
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
        reason = in_place ? keep_protections(beginning.fd, file.fd(), beginning.status)
                          : give_permissions(file.fd(), beginning.status.st_mode & ~current_umask());
    }
    if (reason.empty()) {
        reason = file.commit(target, shown(output));
    }
    return reason;
}

int usage_error(const std::string &problem)
{
    std::fprintf(stderr, "molvane-archive: %s\n%s", shown(problem).c_str(), usage_text);
    return status_usage;
}

int run_check(const std::vector<std::string> &files)
{
    bool all_pass = true;
    for (const std::string &file : files) {
        all_pass = check_file(file) && all_pass;
    }
    return all_pass ? 0 : 1;
}

int run_mark(const std::vector<std::string> &files, const std::string &output)
{
    install_cleanup_handlers();
    bool all_marked = true;
    for (const std::string &file : files) {
        std::string reason;
        try {
            reason = mark_file(file, output);
        } catch (...) {
            reason = "cannot mark it: " + exception_reason(std::current_exception());
        }
        if (!reason.empty()) {
            std::fprintf(stderr, "molvane-archive: %s: %s\n", shown(file).c_str(), reason.c_str());
            all_marked = false;
        }
    }
    return all_marked ? 0 : 1;
}

// The command's operands: FILEs, and for mark an -o OUTPUT before them. A
// "--" ends the options. Returns empty or the problem.
std::string parse_operands(int argc, char **argv, bool accepts_output, std::vector<std::string> &files,
                           std::string &output)
{
    bool options_done = false;
    for (int arg = 2; arg < argc; ++arg) {
        const std::string word = argv[arg];
        if (options_done || word.empty() || word[0] != '-' || word == "-") {
            files.push_back(word);
        } else if (word == "--") {
            options_done = true;
        } else if (word == "-o" && accepts_output) {
            if (!output.empty()) {
                return "-o given twice";
            }
            if (arg + 1 >= argc || argv[arg + 1][0] == '\0') {
                return "-o needs an OUTPUT";
            }
            output = argv[++arg];
        } else {
            return "unexpected option '" + word + "'";
        }
    }
    if (files.empty()) {
        return "no FILE given";
    }
    if (!output.empty() && files.size() != 1) {
        return "-o takes exactly one FILE";
    }
    return {};
}

int run_command(int argc, char **argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "--help") {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (command == "--version") {
        std::printf("molvane-archive " MOLVANE_VERSION "\nlibdeflate %s\n", deflate_library_version());
        return 0;
    }
    if (command == "create") {
        CreateOptions options;
        const std::string problem = parse_create_options(argc, argv, 2, options);
        return problem.empty() ? run_create(options) : usage_error(problem);
    }
    if (command != "check" && command != "mark") {
        return usage_error(command.empty() ? "no command given" : "unknown command '" + command + "'");
    }
    std::vector<std::string> files;
    std::string output;
    const std::string problem = parse_operands(argc, argv, command == "mark", files, output);
    if (!problem.empty()) {
        return usage_error(problem);
    }
    return command == "check" ? run_check(files) : run_mark(files, output);
}

}  // namespace

int main(int argc, char **argv)
{
    // Each file's own failures are caught where it is handled; this is for
    // what the command line itself may raise.
    try {
        return run_command(argc, argv);
    } catch (...) {
        std::fprintf(stderr, "molvane-archive: %s\n", exception_reason(std::current_exception()).c_str());
        return 1;
    }
}
