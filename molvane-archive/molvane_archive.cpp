// molvane-archive check FILE...: says of each FILE whether molvane runs it,
// and if not, why, judged by the runner's own check of the same bytes.
// molvane-archive mark [-o OUTPUT] FILE...: adds the marker block to the
// first entry of each ZIP FILE, replacing it (or writing OUTPUT) only by
// renaming a complete, verified and durable copy over it.
#include "check_archive.h"
#include "descriptor_source.h"
#include "explain.h"
#include "mark.h"
#include "replace_file.h"
#include "system_calls.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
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
                              "       molvane-archive --help | --version\n"
                              "\n"
                              "check  says of each FILE whether molvane runs it, and if not, why.\n"
                              "mark   adds the marker block that molvane looks for to each ZIP FILE, in\n"
                              "       place; with -o, writes the marked copy of one FILE to OUTPUT.\n";

constexpr int status_usage = 2;
constexpr std::size_t copy_buffer_size = 1U << 20U;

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
};

struct SourceFree {
    void operator()(zip_source_t *source) const { zip_source_free(source); }
};
using Source = std::unique_ptr<zip_source_t, SourceFree>;

// Opens file and reads its beginning. Returns empty or why it cannot be opened.
std::string open_beginning(const std::string &file, Beginning &beginning)
{
    beginning.fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (beginning.fd < 0 || fstat(beginning.fd, &beginning.status) != 0) {
        return system_failure("cannot open", errno);
    }
    beginning.count = read(beginning.fd, beginning.bytes.get(), archive_read_size);
    beginning.read_error = beginning.count < 0 ? errno : 0;
    return {};
}

bool check_file(const std::string &file)
{
    Beginning beginning;
    std::string reason = open_beginning(file, beginning);
    if (reason.empty() && check_archive_bytes(beginning.bytes.get(), beginning.count) == nullptr) {
        std::printf("%s: application archive\n", file.c_str());
        return true;
    }
    if (reason.empty()) {
        reason = explain_rejection(beginning.bytes.get(), beginning.count, beginning.read_error, file);
    }
    std::printf("%s: not an application archive: %s\n", file.c_str(), reason.c_str());
    return false;
}

Source make_source(DescriptorSource &state, std::string &reason)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = descriptor_source_create(state, &error);
    if (source == nullptr) {
        reason = std::string("cannot read it with libzip: ") + zip_error_strerror(&error);
    }
    zip_error_fini(&error);
    return Source(source);
}

// Has libzip write the marked archive into temporary, and reads it back.
std::string write_marked(const Beginning &beginning, const TemporaryFile &temporary)
{
    std::string reason;
    DescriptorSource original;
    original.read_fd = beginning.fd;
    original.write_fd = temporary.fd();
    original.size = static_cast<zip_uint64_t>(beginning.status.st_size);
    std::vector<EntryRecord> entries;
    if (Source source = make_source(original, reason)) {
        reason = mark_source(source.get(), beginning.bytes.get(), beginning.count, entries);
    }
    if (!reason.empty()) {
        return reason;
    }
    struct stat written {};
    if (fstat(temporary.fd(), &written) != 0) {
        return system_failure("cannot read the marked archive back", errno);
    }
    DescriptorSource result;
    result.read_fd = temporary.fd();
    result.size = static_cast<zip_uint64_t>(written.st_size);
    if (Source source = make_source(result, reason)) {
        reason = verify_marked(source.get(), entries);
    }
    return reason;
}

// A byte-for-byte copy into temporary, for a file that needs no marker.
std::string copy_unchanged(const Beginning &beginning, const TemporaryFile &temporary)
{
    const auto buffer = std::make_unique<unsigned char[]>(copy_buffer_size);
    off_t offset = 0;
    for (;;) {
        const ssize_t got = pread(beginning.fd, buffer.get(), copy_buffer_size, offset);
        if (got < 0) {
            return system_failure("cannot read", errno);
        }
        if (got == 0) {
            return {};
        }
        if (!write_all(temporary.fd(), buffer.get(), static_cast<std::size_t>(got))) {
            return system_failure("cannot write the copy", errno);
        }
        offset += got;
    }
}

bool same_file(const struct stat &status, const std::string &path)
{
    struct stat other {};
    return stat(path.c_str(), &other) == 0 && other.st_dev == status.st_dev && other.st_ino == status.st_ino;
}

mode_t current_umask()
{
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Marks input into output (empty: in place). Returns empty or the reason.
std::string mark_file(const std::string &input, const std::string &output)
{
    Beginning beginning;
    std::string reason = open_beginning(input, beginning);
    if (!reason.empty()) {
        return reason;
    }
    if (S_ISDIR(beginning.status.st_mode)) {
        return "is a directory";
    }
    if (!S_ISREG(beginning.status.st_mode)) {
        return "not a regular file";
    }
    if (beginning.count < 0) {
        return system_failure("cannot read", beginning.read_error);
    }
    const std::string target = replacement_target(output.empty() ? input : output);
    const bool in_place = output.empty() || same_file(beginning.status, target);
    const bool marked = check_archive_bytes(beginning.bytes.get(), beginning.count) == nullptr;
    if (marked && in_place) {
        return {};
    }
    if (!marked && !(reason = refuse_beginning(beginning.bytes.get(), beginning.count)).empty()) {
        return reason;
    }

    TemporaryFile temporary;
    reason = temporary.create_beside(target);
    if (reason.empty()) {
        reason = marked ? copy_unchanged(beginning, temporary) : write_marked(beginning, temporary);
    }
    if (reason.empty()) {
        // In place the file keeps its permissions and, where allowed, its
        // owner; a new OUTPUT is the user's, with the input's permissions.
        reason = in_place ? temporary.set_attributes(beginning.status.st_mode, &beginning.status)
                          : temporary.set_attributes(beginning.status.st_mode & 0777U & ~current_umask(), nullptr);
    }
    if (reason.empty()) {
        reason = temporary.commit_over(target);
    }
    return reason;
}

int usage_error(const std::string &problem)
{
    std::fprintf(stderr, "molvane-archive: %s\n%s", problem.c_str(), usage_text);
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
        const std::string reason = mark_file(file, output);
        if (!reason.empty()) {
            std::fprintf(stderr, "molvane-archive: %s: %s\n", file.c_str(), reason.c_str());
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
        } else if (word == "-o" && accepts_output && output.empty() && arg + 1 < argc && argv[arg + 1][0] != '\0') {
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

}  // namespace

int main(int argc, char **argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "--help") {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (command == "--version") {
        std::puts("molvane-archive " MOLVANE_VERSION);
        return 0;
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
