// The archive tool as a process, for every test file that runs it: the
// fixture with its runtime home and runner beside the tool, the readers
// written apart from the tool (zip_unmark.py, zip_entries.py), and the fault
// shim's environment.
#ifndef MOLVANE_TESTS_ARCHIVE_TOOL_FIXTURE_H
#define MOLVANE_TESTS_ARCHIVE_TOOL_FIXTURE_H

#include "archive_builder.h"
#include "byte_cases.h"
#include "libzip_reading.h"
#include "process.h"
#include "temp_dir.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zip.h>

namespace test_support {

inline constexpr uid_t nobody = 65534;
inline const std::string tool = MOLVANE_ARCHIVE_BINARY;
// For the fault shim: as where the file system has no unnamed files.
inline const std::vector<std::string> named_temporary = {"FAULT_NO_TMPFILE=1"};
inline const std::string usage = "Usage: molvane-archive check FILE...\n"
                                 "       molvane-archive mark [-o OUTPUT] FILE...\n"
                                 "       molvane-archive create [--level N] [--jobs N] [--exclude PATTERN]...\n"
                                 "                              [--files-from FILE [--null]] [--dry-run]\n"
                                 "                              -o OUTPUT SOURCE...\n"
                                 "       molvane-archive --help | --version\n"
                                 "\n"
                                 "check  says of each FILE whether molvane runs it, and if not, why.\n"
                                 "mark   adds the marker block that molvane looks for to each ZIP FILE, in\n"
                                 "       place; with -o, writes the marked copy of one FILE to OUTPUT.\n"
                                 "create writes an application archive of every file, directory and link\n"
                                 "       the SOURCEs hold to OUTPUT, the same bytes from the same set: a SOURCE\n"
                                 "       is a DIR (its contents at the archive's top) or NAME=PATH (PATH\n"
                                 "       stored as NAME, a directory's contents under NAME/). --files-from\n"
                                 "       reads more SOURCEs from FILE (- for standard input), one a line or,\n"
                                 "       with --null, NUL-separated; --exclude leaves out the names a glob\n"
                                 "       matches; --dry-run prints the names it would store.\n";

inline std::vector<std::string> listing(const std::string &directory)
{
    std::vector<std::string> names;
    DIR *entries = opendir(directory.c_str());
    while (const dirent *entry = readdir(entries)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(entries);
    std::sort(names.begin(), names.end());
    return names;
}

inline mode_t mode_of(const std::string &path)
{
    struct stat status {};
    lstat(path.c_str(), &status);
    return status.st_mode;
}

// A ZIP file as libzip itself writes one: a deflated and a stored entry.
inline void write_libzip_archive(const std::string &path)
{
    int error = 0;
    zip_t *archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    static const std::string first(5000, 'x');
    static const char second[] = "stored entry";
    zip_source_t *data = zip_source_buffer(archive, first.data(), first.size(), 0);
    ASSERT_GE(zip_file_add(archive, "deflated.txt", data, 0), 0);
    data = zip_source_buffer(archive, second, sizeof second - 1, 0);
    const zip_int64_t index = zip_file_add(archive, "stored.txt", data, 0);
    ASSERT_GE(index, 0);
    ASSERT_EQ(zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0), 0);
    ASSERT_EQ(zip_close(archive), 0);
}

// Another user (nobody) exchanging names in a loop, as an attacker racing
// the tool would: the first with the second and, where given, the second
// with the third. Stopped, and reaped, when it goes out of scope.
class NameSwapper {
public:
    NameSwapper() = default;
    ~NameSwapper() { stop(); }
    NameSwapper(const NameSwapper &) = delete;
    NameSwapper &operator=(const NameSwapper &) = delete;

    void start(const std::string &first, const std::string &second, const std::string &third = "")
    {
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            if (setgid(nobody) != 0 || setuid(nobody) != 0) {
                _exit(1);
            }
            for (;;) {
                renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE);
                if (!third.empty()) {
                    renameat2(AT_FDCWD, second.c_str(), AT_FDCWD, third.c_str(), RENAME_EXCHANGE);
                }
                // Leave the directory's lock to the tool now and then, which a
                // loaded machine might otherwise starve.
                sched_yield();
            }
        }
    }

    // Holds the swapper still (until it has stopped) or lets it go on.
    void pause(bool paused) const
    {
        kill(pid_, paused ? SIGSTOP : SIGCONT);
        int status = 0;
        if (paused) {
            waitpid(pid_, &status, WUNTRACED);
        }
    }

    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

class ArchiveTool : public testing::Test {
protected:
    Outcome tool_run(const std::vector<std::string> &args, const std::vector<std::string> &extra_env = {},
                     std::optional<uid_t> user = std::nullopt) const
    {
        Launch launch;
        // Another user may not reach the build tree (a clone only root may
        // enter): that run takes the copy in the test's own directory.
        launch.program = user ? reachable_tool : tool;
        launch.argv = {"molvane-archive"};
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.env = {"PATH=/usr/bin:/bin"};
        launch.env.insert(launch.env.end(), extra_env.begin(), extra_env.end());
        launch.cwd = dir.path();
        launch.user = user;
        return run(launch);
    }

    Outcome shell(const std::string &command, const std::vector<std::string> &extra_env = {}) const
    {
        Launch launch;
        launch.program = "/bin/sh";
        launch.argv = {"sh", "-c", command};
        launch.env = {"PATH=/usr/bin:/bin", "TOOL=" + tool};
        launch.env.insert(launch.env.end(), extra_env.begin(), extra_env.end());
        launch.cwd = dir.path();
        return run(launch);
    }

    // What a command run by the shell read and how it ended: the bytes as
    // the kernel counts them (a shell's rchar in /proc takes in its
    // children's once they are waited for), not timed. -1 each where the
    // count could not be taken.
    struct BytesRead {
        int status = -1;
        long long bytes = -1;
    };
    BytesRead bytes_read_by(const std::string &command) const
    {
        const Outcome counted =
            shell("rchar() { while read -r key value; do if [ \"$key\" = rchar: ]; then echo \"$value\"; fi; done "
                  "< /proc/$$/io; }; before=$(rchar); " +
                  command + " >/dev/null 2>&1; status=$?; after=$(rchar); echo \"$status $((after - before))\"");
        BytesRead read;
        std::istringstream said(counted.out);
        if (!counted.exited_with(0) || !(said >> read.status >> read.bytes)) {
            return BytesRead{};
        }
        return read;
    }

    // Whether marked is original with the marker inserted and the offsets
    // moved, and nothing else, by a reading written apart from the tool's;
    // and whether the independent readers read the same of both.
    std::string unmark_differences(const std::string &marked, const std::string &original) const
    {
        const Outcome outcome = shell("python3 " + std::string(ZIP_UNMARK) + " '" + marked + "' '" + original + "'");
        return outcome.exited_with(0) ? readers_differences(marked, original) : outcome.describe();
    }

    // What the readers written apart from the tool read of an archive:
    // libzip, Python's zipfile, and unzip, bsdtar and 7-Zip where they are
    // installed; each its listing and exit status, with the file's name,
    // size, the marker block, and the places of its records (which marking
    // moves; unzip counts "extra bytes" up to a look-alike record) left out.
    std::string readers_listing(const std::string &path) const
    {
        const std::string quoted = "'" + path + "'";
        const std::string commands =
            "python3 " + std::string(ZIP_LISTING) + " " + quoted + "; echo \"python: $?\"; " +
            "if command -v unzip >/dev/null; then unzip -lv " + quoted + "; echo \"unzip: $?\"; fi; " +
            "if command -v bsdtar >/dev/null; then bsdtar -tvf " + quoted + "; echo \"bsdtar: $?\"; fi; " +
            "if command -v 7z >/dev/null; then 7z l -slt " + quoted +
            " | grep -Ev '^(Path|Physical Size|Offset|Tail Size|Headers Size|Listing archive) |^[0-9]+ files?, '; " +
            "echo \"7z: $?\"; fi";
        return "libzip:\n" + libzip_listing(path) +
               shell("(" + commands + ") 2>&1 | sed -e 's|" + path +
                     "|ARCHIVE|g' -e 's/ 0xCAFE//' -e 's/[0-9]* extra bytes at beginning/N extra bytes at beginning/'")
                   .out;
    }

    // Empty, or the first line where the readers' listings of the two differ.
    std::string readers_differences(const std::string &marked, const std::string &original) const
    {
        const std::string before = readers_listing(original);
        const std::string after = readers_listing(marked);
        if (before == after) {
            return {};
        }
        std::size_t line = 0;
        while (before.find('\n', line) == after.find('\n', line) &&
               before.compare(line, before.find('\n', line) - line, after, line, after.find('\n', line) - line) == 0 &&
               before.find('\n', line) != std::string::npos) {
            line = before.find('\n', line) + 1;
        }
        const auto line_of = [line](const std::string &text) {
            return text.substr(line, text.find('\n', line) - line);
        };
        return "the readers read the marked archive differently: \"" + line_of(before) + "\" became \"" +
               line_of(after) + "\"";
    }

    // What the runner makes of a file: whether it starts the runtime launcher.
    bool runner_accepts(const std::string &path) const
    {
        Launch launch;
        launch.program = runner;
        launch.argv = {runner, path};
        launch.env = {"PATH=/usr/bin:/bin"};
        launch.cwd = dir.path();
        return run(launch).exited_with(7);
    }

    // Entries as zip_entries.py lists them; empty when it fails.
    std::string entries_of(const std::string &path, const std::string &password = "") const
    {
        const Outcome outcome =
            shell("python3 " + std::string(ZIP_ENTRIES) + " '" + path + "' " + (password.empty() ? "" : password));
        EXPECT_TRUE(outcome.exited_with(0)) << path << ": " << outcome.describe();
        return outcome.exited_with(0) ? outcome.out : std::string();
    }

    // What a rewrite would change of a file: its bytes, or for a sparse one
    // of gigabytes its inode, size and time of change.
    std::string fingerprint(const std::string &path) const
    {
        struct stat status {};
        stat(path.c_str(), &status);
        if (status.st_size < (64 << 20)) {
            return shell("sha256sum '" + path + "'").out;
        }
        return std::to_string(status.st_ino) + " " + std::to_string(status.st_size) + " " +
               std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
    }

    void SetUp() override
    {
        // What the tests make is the caller's alone, whatever the caller's
        // umask (Debian 13 gives its users 002, a group that may write).
        umask(022);
        make_directories(dir / "rt/lib");
        make_directories(dir / "rt/bin");
        copy_file(MOLVANE_BINARY, runner, 0755);
        copy_file(RECORDING_ORVIK, dir / "rt/bin/orvik", 0755);
        copy_file(tool, reachable_tool, 0755);
        make_directories(work);
    }

    TempDir dir;
    std::string reachable_tool = dir / "molvane-archive";
    std::string runner = dir / "rt/lib/molvane";
    std::string work = dir / "work";
};

// A large archive, so that a rewrite takes many writes.
inline void write_large_archive(const std::string &path)
{
    int error = 0;
    zip_t *archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    static std::string data;
    for (unsigned n = 0; data.size() < (24U << 20U); ++n) {
        data += std::to_string(n * 2654435761U);
    }
    for (int entry = 0; entry < 3; ++entry) {
        zip_source_t *source = zip_source_buffer(archive, data.data(), data.size(), 0);
        const std::string name = "part" + std::to_string(entry);
        const zip_int64_t index = zip_file_add(archive, name.c_str(), source, 0);
        ASSERT_GE(index, 0);
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    ASSERT_EQ(zip_close(archive), 0);
}

inline std::vector<std::string> fault(const char *call, int nth, int error)
{
    return {std::string("FAULT_CALL=") + call, "FAULT_NTH=" + std::to_string(nth),
            "FAULT_ERRNO=" + std::to_string(error)};
}

inline std::vector<std::string> kill_at(const char *call, int nth, int signal_number)
{
    return {std::string("FAULT_CALL=") + call, "FAULT_NTH=" + std::to_string(nth),
            "FAULT_SIGNAL=" + std::to_string(signal_number)};
}

inline std::vector<std::string> operator+(std::vector<std::string> left, const std::vector<std::string> &right)
{
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

}  // namespace test_support

#endif
