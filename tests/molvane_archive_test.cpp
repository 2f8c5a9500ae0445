// The archive tool as a process: check's verdicts against the runner's own,
// its reasons, mark on archives of every producer at hand (the result is the
// input with the marker inserted and the offsets moved, byte for byte, as an
// independent reading shows), its refusals, what it replaces and with which
// owner and permissions, and the original kept whole under every fault that
// can strike a rewrite.
#include "archive_builder.h"
#include "byte_cases.h"
#include "process.h"
#include "temp_dir.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zip.h>

using namespace test_support;

namespace {

constexpr uid_t nobody = 65534;
const std::string tool = MOLVANE_ARCHIVE_BINARY;
const std::string usage = "Usage: molvane-archive check FILE...\n"
                          "       molvane-archive mark [-o OUTPUT] FILE...\n"
                          "       molvane-archive --help | --version\n"
                          "\n"
                          "check  says of each FILE whether molvane runs it, and if not, why.\n"
                          "mark   adds the marker block that molvane looks for to each ZIP FILE, in\n"
                          "       place; with -o, writes the marked copy of one FILE to OUTPUT.\n";

std::vector<std::string> listing(const std::string &directory)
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

mode_t mode_of(const std::string &path)
{
    struct stat status {};
    lstat(path.c_str(), &status);
    return status.st_mode;
}

// A ZIP file as libzip itself writes one: a deflated and a stored entry.
void write_libzip_archive(const std::string &path)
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

    // Whether marked is original with the marker inserted and the offsets
    // moved, and nothing else, by a reading written apart from the tool's.
    std::string unmark_differences(const std::string &marked, const std::string &original) const
    {
        const Outcome outcome = shell("python3 " + std::string(ZIP_UNMARK) + " '" + marked + "' '" + original + "'");
        return outcome.exited_with(0) ? std::string() : outcome.describe();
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

    void SetUp() override
    {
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

// check and the runner judge every row of the runner's byte table alike,
// and the way the table expects; so too files that go on past the bytes
// read, whose extra field ends at byte 65,535 or one further.
TEST_F(ArchiveTool, CheckAgreesWithTheRunner)
{
    std::vector<BytesCase> cases = bytes_cases();
    cases.push_back({"long file, extra field ends at byte 65,535",
                     named(filler(65501), marker_block()).build() + filler(1000), Verdict::accepted});
    cases.push_back({"long file, extra field ends at byte 65,536",
                     named(filler(65501), marker_block() + filler(1)).build() + filler(1000), Verdict::bad_magic});
    for (const BytesCase &c : cases) {
        const std::string path = work + "/case.zip";
        write_file(path, c.bytes);
        const bool accepted = c.expected == Verdict::accepted;
        const Outcome outcome = tool_run({"check", path});
        EXPECT_EQ(outcome.exited_with(0), accepted) << c.name << ": " << outcome.describe();
        const std::string verdict = accepted ? ": application archive\n" : ": not an application archive: ";
        EXPECT_EQ(outcome.out.substr(0, path.size() + verdict.size()), path + verdict) << c.name;
        EXPECT_EQ(runner_accepts(path), accepted) << c.name;
    }
}

TEST_F(ArchiveTool, CheckSaysWhyInWordsAUserCanActOn)
{
    LocalHeader no_marker = named(text("a.txt"), extra_block(0x5455, 5, filler(5)) + extra_block(0x7875, 0));
    no_marker.rest = filler(20);
    LocalHeader empty_extra = named(text("a.txt"), {});
    empty_extra.rest = filler(20);
    LocalHeader overshoot = with_extra(extra_block(0x0001, 100) + marker_block());
    LocalHeader stray = with_extra(extra_block(0x0001, 0) + filler(2));
    stray.rest = filler(10);
    LocalHeader past_file = with_extra(marker_block());
    past_file.extra_length = 40;
    // Ends exactly where its markerless extra field ends: whole, not cut.
    const LocalHeader exact_end = with_extra(extra_block(0x0001, 1, filler(1)));
    const LocalHeader beyond_read = named(filler(65530), extra_block(1, 0) + marker_block());
    // Its extra field ends at byte 65,532: the marker would not fit.
    LocalHeader crowded = named(filler(65002), extra_block(0x5455, 496, filler(496)));
    crowded.rest = filler(100);
    const std::string cut_short = "molvane-archive mark cannot add one: damaged: it has no end-of-central-directory "
                                  "record (cut short, perhaps)";
    struct Case {
        const char *file;
        Bytes bytes;
        std::string reason;
    };
    const Case cases[] = {
        {"twelve.zip", filler(12), "12 bytes; an application archive has at least 35"},
        {"one.zip", filler(1), "1 byte; an application archive has at least 35"},
        {"thirty-four.zip", named({}, marker_block()).build(), "34 bytes; an application archive has at least 35"},
        {"text.zip", filler(100), "does not begin with a ZIP local file header"},
        {"stub.app", text("#!/bin/sh\nexit 0\n") + application_archive(),
         "does not begin with a ZIP local file header; one begins after 17 bytes of other data "
         "(a script or a self-extracting stub, perhaps)"},
        {"plain.zip", no_marker.build(),
         "the first entry's extra field (blocks 0x5455, 0x7875) has no marker block; " + cut_short},
        {"bare.zip", empty_extra.build(), "the first entry's extra field is empty and has no marker block; " + cut_short},
        {"exact.zip", exact_end.build() + filler(1),
         "the first entry's extra field (blocks 0x0001) has no marker block; " + cut_short},
        {"overshoot.zip", overshoot.build() + filler(100),
         "the size of block 0x0001 runs past the end of the first entry's extra field"},
        {"stray.zip", stray.build(), "the first entry's extra field ends in 2 bytes too few for a block"},
        {"cut.zip", past_file.build(), "the first entry's extra field runs past the end of the file (35 bytes)"},
        {"long.zip", beyond_read.build() + filler(1000),
         "the first entry's extra field ends after the first 65,535 bytes"},
        {"crowded.zip", crowded.build(),
         "the first entry's extra field (blocks 0x5455) has no marker block; molvane-archive mark cannot add one: the "
         "first entry's "
         "extra field would end after byte 65,535 with the marker"},
        {"empty.zip", text("PK\x05\x06") + filler(18, 0), "an empty ZIP archive: it has no entry to carry the marker"},
    };
    for (const Case &c : cases) {
        write_file(work + "/" + c.file, c.bytes);
        const Outcome outcome = tool_run({"check", std::string("work/") + c.file});
        EXPECT_TRUE(outcome.exited_with(1)) << c.file << ": " << outcome.describe();
        EXPECT_EQ(outcome.out, std::string("work/") + c.file + ": not an application archive: " + c.reason + "\n");
        EXPECT_EQ(outcome.err, "");
    }
}

// What a file really is, where the first bytes alone do not tell: a FIFO or
// a device is never read (nor waited on), an archive behind a long stub or
// split into segments is named so, and the command check advises is one
// that mark carries out, quoted so that a shell passes the name whole.
TEST_F(ArchiveTool, CheckNamesWhatAFileIsAndAdvisesWhatWorks)
{
    const Outcome made = shell(
        "set -e; cd work; python3 -c 'import random; random.seed(7); "
        "open(\"noise.bin\", \"wb\").write(random.randbytes(300000))'; "
        "zip -q -s 100k split.zip noise.bin; head -c 70000 /dev/zero > stub.bin; "
        "zip -q plain.zip noise.bin; cat stub.bin plain.zip > sfx-unadjusted.zip; "
        "cp sfx-unadjusted.zip sfx-adjusted.zip; zip -q -A sfx-adjusted.zip; "
        "cp plain.zip 'my app.zip'; cp plain.zip \"it's.zip\"; cp plain.zip ./-dash.zip; "
        "rm noise.bin stub.bin; mkfifo pipe");
    ASSERT_TRUE(made.exited_with(0)) << made.describe();
    const std::string join = "join the segments first (zip -s 0 IN.zip --out OUT.zip)";
    const std::string no_marker = "the first entry's extra field (blocks 0x5455, 0x7875) has no marker block; ";
    const std::string stub = "does not begin with a ZIP local file header; one begins after 70000 bytes of other "
                             "data (a script or a self-extracting stub, perhaps)";
    struct Case {
        std::string file;
        std::string reason;
    };
    const Case cases[] = {
        {"pipe", "not a regular file (a FIFO)"},
        {"/dev/null", "not a regular file (a character device)"},
        {"split.z01", "the first segment of a split archive; " + join},
        {"split.zip", "a later segment of a split archive; " + join},
        {"sfx-unadjusted.zip", stub},
        {"sfx-adjusted.zip", stub},
        {"plain.zip", no_marker + "`molvane-archive mark plain.zip` adds one"},
        {"my app.zip", no_marker + "`molvane-archive mark 'my app.zip'` adds one"},
        {"it's.zip", no_marker + "`molvane-archive mark 'it'\\''s.zip'` adds one"},
        {"-dash.zip", no_marker + "`molvane-archive mark ./-dash.zip` adds one"},
    };
    for (const Case &c : cases) {
        Launch launch;
        launch.program = tool;
        launch.argv = {"molvane-archive", "check", "--", c.file};
        launch.env = {"PATH=/usr/bin:/bin"};
        launch.cwd = work;
        const Outcome outcome = run(launch);
        EXPECT_TRUE(outcome.exited_with(1)) << c.file << ": " << outcome.describe();
        EXPECT_EQ(outcome.out, c.file + ": not an application archive: " + c.reason + "\n");
    }
    // The advice, pasted into a shell, marks the file it names.
    for (const char *file : {"my app.zip", "it's.zip", "-dash.zip"}) {
        const std::string out = tool_run({"check", "--", std::string("work/") + file}).out;
        const std::string::size_type begin = out.find('`');
        const std::string command = out.substr(begin + 1, out.rfind('`') - begin - 1);
        std::string check = command;
        check.replace(check.find(" mark "), 6, " check ");
        const Outcome pasted = shell("PATH=" + dir.path() + ":$PATH && " + command + " && " + check);
        EXPECT_TRUE(pasted.exited_with(0)) << file << ": " << command << ": " << pasted.describe();
    }
}

TEST_F(ArchiveTool, CheckReportsEachFileInOrderAndFailsIfAnyFails)
{
    write_file(work + "/app.app", application_archive());
    make_directories(work + "/directory");
    write_file(work + "/secret.app", application_archive(), geteuid() == 0 ? 0600 : 0000);
    const Outcome all_good = tool_run({"check", "work/app.app", "work/app.app"});
    EXPECT_TRUE(all_good.exited_with(0)) << all_good.describe();
    EXPECT_EQ(all_good.out, "work/app.app: application archive\nwork/app.app: application archive\n");

    // Root reads any file, so the run drops to an unprivileged user.
    const std::optional<uid_t> unprivileged = geteuid() == 0 ? std::optional<uid_t>(nobody) : std::nullopt;
    const Outcome mixed =
        tool_run({"check", "work/app.app", "work/missing", "work/directory", "work/secret.app"}, {}, unprivileged);
    EXPECT_TRUE(mixed.exited_with(1)) << mixed.describe();
    EXPECT_EQ(mixed.out, "work/app.app: application archive\n"
                         "work/missing: not an application archive: cannot open: No such file or directory\n"
                         "work/directory: not an application archive: cannot read: Is a directory\n"
                         "work/secret.app: not an application archive: cannot open: Permission denied\n");
    EXPECT_EQ(mixed.err, "");
}

TEST_F(ArchiveTool, CommandLine)
{
    write_file(work + "/a.zip", application_archive(false));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{"--help"}, 0, usage, ""},
        {{"--version"}, 0, "molvane-archive " MOLVANE_VERSION "\n", ""},
        {{}, 2, "", "molvane-archive: no command given\n" + usage},
        {{"inspect", "work/a.zip"}, 2, "", "molvane-archive: unknown command 'inspect'\n" + usage},
        {{"check"}, 2, "", "molvane-archive: no FILE given\n" + usage},
        {{"mark"}, 2, "", "molvane-archive: no FILE given\n" + usage},
        {{"check", "-o", "x", "work/a.zip"}, 2, "", "molvane-archive: unexpected option '-o'\n" + usage},
        {{"mark", "-x", "work/a.zip"}, 2, "", "molvane-archive: unexpected option '-x'\n" + usage},
        {{"mark", "-o"}, 2, "", "molvane-archive: -o needs an OUTPUT\n" + usage},
        {{"mark", "-o", "", "work/a.zip"}, 2, "", "molvane-archive: -o needs an OUTPUT\n" + usage},
        {{"mark", "-o", "x.zip", "-o", "y.zip", "work/a.zip"}, 2, "", "molvane-archive: -o given twice\n" + usage},
        {{"check", "--", "--"}, 1, "--: not an application archive: cannot open: No such file or directory\n", ""},
        {{"mark", "-o", "out.zip", "work/a.zip", "work/a.zip"},
         2,
         "",
         "molvane-archive: -o takes exactly one FILE\n" + usage},
        {{"check", "--", "-o"}, 1, "-o: not an application archive: cannot open: No such file or directory\n", ""},
    };
    for (const Case &c : cases) {
        const Outcome outcome = tool_run(c.args);
        const std::string name = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_TRUE(outcome.exited_with(c.status)) << name << ": " << outcome.describe();
        EXPECT_EQ(outcome.out, c.out) << name;
        EXPECT_EQ(outcome.err, c.err) << name;
    }
    EXPECT_EQ(listing(work), std::vector<std::string>{"a.zip"});
}

// Archives as the producers on this machine write them: marked in place and
// to a copy, each passes check and the runner and keeps every entry.
TEST_F(ArchiveTool, MarksTheArchivesOfEveryProducer)
{
    const std::string make = "set -e; mkdir -p src/app && cd src && "
                             "seq 1 20000 > app/main.txt && printf 'tiny' > app/tiny.txt && "
                             "printf '%s' 'x' > app/x && chmod 755 app/x && ";
    const Outcome made = shell(make + "zip -q -X ../work/zip-default.zip app/main.txt app/tiny.txt app/x && "
                                      "zip -q -0 ../work/zip-stored.zip app/main.txt app/tiny.txt && "
                                      "zip -q -fz ../work/zip-zip64.zip app/main.txt app/tiny.txt && "
                                      "zip -q -P secret ../work/zip-encrypted.zip app/main.txt app/tiny.txt && "
                                      "zip -q ../work/zip-comment.zip app/main.txt app/tiny.txt && "
                                      "echo 'the archive comment' | zip -q -z ../work/zip-comment.zip && "
                                      "seq 1 500 | zip -q -fd ../work/zip-descriptors.zip - && "
                                      "zip -q -fd ../work/zip-descriptors.zip app/tiny.txt && "
                                      "python3 " ZIP_PRODUCERS " ../work");
    ASSERT_TRUE(made.exited_with(0)) << made.describe();
    write_libzip_archive(work + "/libzip.zip");

    for (const std::string &name : listing(work)) {
        const std::string original = work + "/" + name;
        const std::string password = name == "zip-encrypted.zip" ? "secret" : "";
        const std::string entries = entries_of(original, password);
        ASSERT_FALSE(entries.empty()) << name;
        ASSERT_FALSE(runner_accepts(original)) << name;
        chmod(original.c_str(), 0750);

        const std::string copy = dir / ("copy-" + name);
        const Outcome to_copy = tool_run({"mark", "-o", copy, original});
        EXPECT_TRUE(to_copy.exited_with(0)) << name << ": " << to_copy.describe();
        const std::string bytes_before = read_file(original);
        const Outcome in_place = tool_run({"mark", original});
        EXPECT_TRUE(in_place.exited_with(0)) << name << ": " << in_place.describe();
        EXPECT_EQ(in_place.out + in_place.err, "") << name;

        EXPECT_EQ(read_file(original), read_file(copy)) << name << ": a copy and in place differ";
        // libzip writes no ZIP64 fields that the sizes do not need, and folds
        // data descriptors into the headers; elsewhere only the marker is new.
        const bool normalised = name.find("zip64") != std::string::npos || name == "zip-descriptors.zip";
        if (normalised) {
            EXPECT_LT(read_file(original).size(), bytes_before.size()) << name;
        } else {
            EXPECT_EQ(read_file(original).size(), bytes_before.size() + 4) << name;
        }
        EXPECT_TRUE(tool_run({"check", original}).exited_with(0)) << name;
        EXPECT_TRUE(runner_accepts(original)) << name;
        EXPECT_EQ(entries_of(original, password), entries) << name;
        EXPECT_EQ(mode_of(original) & 07777U, 0750U) << name;
        EXPECT_EQ(mode_of(copy) & 07777U, 0750U & ~022U) << name;
    }
    EXPECT_EQ(listing(work).size(), 11U);
}

TEST_F(ArchiveTool, LeavesAMarkedArchiveAsItIs)
{
    const Bytes marked = application_archive();
    write_file(work + "/app.app", marked, 0700);
    struct stat before {};
    stat((work + "/app.app").c_str(), &before);
    const Outcome outcome = tool_run({"mark", "work/app.app"});
    EXPECT_TRUE(outcome.exited_with(0)) << outcome.describe();
    struct stat after {};
    stat((work + "/app.app").c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten";
    EXPECT_EQ(read_file(work + "/app.app"), std::string(marked.begin(), marked.end()));

    const Outcome copy = tool_run({"mark", "-o", "work/copy.app", "work/app.app"});
    EXPECT_TRUE(copy.exited_with(0)) << copy.describe();
    EXPECT_EQ(read_file(work + "/copy.app"), std::string(marked.begin(), marked.end()));
    EXPECT_EQ(listing(work), (std::vector<std::string>{"app.app", "copy.app"}));
}

TEST_F(ArchiveTool, KeepsOwnerPermissionsAndSymbolicLinks)
{
    write_libzip_archive(work + "/app.zip");
    make_symlink("app.zip", work + "/link.zip");
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown((work + "/app.zip").c_str(), nobody, nobody), 0);
    }
    chmod((work + "/app.zip").c_str(), 04751);
    const Outcome outcome = tool_run({"mark", "work/link.zip"});
    ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
    EXPECT_TRUE(S_ISLNK(mode_of(work + "/link.zip")));
    EXPECT_EQ(mode_of(work + "/app.zip") & 07777U, 04751U);
    EXPECT_TRUE(runner_accepts(work + "/app.zip"));
    struct stat status {};
    stat((work + "/app.zip").c_str(), &status);
    if (root) {
        EXPECT_EQ(status.st_uid, nobody);
        EXPECT_EQ(status.st_gid, nobody);
    }
    EXPECT_EQ(listing(work), (std::vector<std::string>{"app.zip", "link.zip"}));
}

// Every refusal: one line on standard error, the file exactly as it was,
// nothing else left in the directory.
TEST_F(ArchiveTool, RefusesWhatItCannotMarkAndLeavesItAlone)
{
    write_libzip_archive(dir / "good.zip");
    const std::string good = read_file(dir / "good.zip");
    // Its extra field ends at byte 65,532: the marker would not fit.
    LocalHeader crowded = named(filler(65000), filler(502, 0));
    crowded.rest = filler(100);
    write_file(work + "/text.zip", text("just some text, long enough to be read as a header"));
    write_file(work + "/stub.app", text("#!/bin/sh\nexec x\n") + Bytes(good.begin(), good.end()));
    write_file(work + "/truncated.zip", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2)));
    write_file(work + "/crowded.zip", crowded.build());
    write_file(work + "/empty.zip", Bytes{});
    // The same entries, with the central directory listing the second first.
    const std::string::size_type first_record = good.find("PK\x01\x02");
    const std::string::size_type second_record = good.find("PK\x01\x02", first_record + 1);
    const std::string::size_type end_record = good.rfind("PK\x05\x06");
    const std::string reordered = good.substr(0, first_record) +
                                  good.substr(second_record, end_record - second_record) +
                                  good.substr(first_record, second_record - first_record) + good.substr(end_record);
    write_file(work + "/reordered.zip", reordered);
    make_directories(work + "/directory.zip");
    make_directories(work + "/locked");
    write_file(work + "/locked/app.zip", Bytes(good.begin(), good.end()), 0666);
    chmod((work + "/locked").c_str(), 0555);
    struct Case {
        const char *file;
        std::string reason;
        std::optional<uid_t> user;
    };
    const Case cases[] = {
        {"text.zip", "not a ZIP file: it does not begin with a ZIP local file header", {}},
        {"empty.zip", "not a ZIP file: it does not begin with a ZIP local file header", {}},
        {"stub.app",
         "17 bytes of other data (a script or a self-extracting stub, perhaps) stand before its first entry; "
         "marking would drop them",
         {}},
        {"truncated.zip", "damaged, or not a ZIP archive: Not a zip archive", {}},
        {"crowded.zip", "the first entry's extra field would end after byte 65,535 with the marker", {}},
        {"reordered.zip",
         "the entry at the start of the file is not the first in the central directory; marking would reorder "
         "the entries",
         {}},
        {"directory.zip", "is a directory", {}},
        {"missing.zip", "cannot open: No such file or directory", {}},
        {"locked/app.zip", "cannot create a temporary file in " + work + "/locked: Permission denied",
         geteuid() == 0 ? std::optional<uid_t>(nobody) : std::nullopt},
    };
    const std::vector<std::string> before = listing(work);
    for (const Case &c : cases) {
        const std::string path = work + "/" + c.file;
        const std::string bytes = file_exists(path) && !S_ISDIR(mode_of(path)) ? read_file(path) : "";
        const Outcome outcome = tool_run({"mark", "work/" + std::string(c.file)}, {}, c.user);
        EXPECT_TRUE(outcome.exited_with(1)) << c.file << ": " << outcome.describe();
        EXPECT_EQ(outcome.err, "molvane-archive: work/" + std::string(c.file) + ": " + c.reason + "\n");
        EXPECT_EQ(outcome.out, "");
        if (!bytes.empty()) {
            EXPECT_EQ(read_file(path), bytes) << c.file;
        }
    }
    EXPECT_EQ(listing(work), before);
    EXPECT_EQ(listing(work + "/locked"), std::vector<std::string>{"app.zip"});
    chmod((work + "/locked").c_str(), 0755);
}

TEST_F(ArchiveTool, HandlesEachFileOnItsOwn)
{
    write_libzip_archive(work + "/one.zip");
    write_file(work + "/bad.zip", filler(50));
    write_libzip_archive(work + "/two.zip");
    const Outcome outcome = tool_run({"mark", "work/one.zip", "work/bad.zip", "work/two.zip"});
    EXPECT_TRUE(outcome.exited_with(1)) << outcome.describe();
    EXPECT_EQ(outcome.err, "molvane-archive: work/bad.zip: not a ZIP file: it does not begin with a ZIP local "
                           "file header\n");
    EXPECT_TRUE(runner_accepts(work + "/one.zip"));
    EXPECT_TRUE(runner_accepts(work + "/two.zip"));
}

// A large archive, so that a rewrite takes many writes.
void write_large_archive(const std::string &path)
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

// A rewrite that fails or is killed part-way leaves the original whole; the
// tool removes its temporary file wherever it lives to, and one left by
// SIGKILL says what it is.
TEST_F(ArchiveTool, KeepsTheOriginalUnderFaults)
{
#if SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers' own interceptors would stand in the way of the fault shim";
#endif
    write_large_archive(work + "/big.zip");
    const std::string original = read_file(work + "/big.zip");
    const std::string shim = std::string("LD_PRELOAD=") + FAULT_SHIM;
    auto fault = [](const char *call, int nth, int error) {
        return std::vector<std::string>{std::string("FAULT_CALL=") + call, "FAULT_NTH=" + std::to_string(nth),
                                        "FAULT_ERRNO=" + std::to_string(error)};
    };
    auto kill_at = [](const char *call, int nth, int signal_number) {
        return std::vector<std::string>{std::string("FAULT_CALL=") + call, "FAULT_NTH=" + std::to_string(nth),
                                        "FAULT_SIGNAL=" + std::to_string(signal_number)};
    };
    struct Case {
        const char *name;
        std::vector<std::string> env;
        std::vector<std::string> args;
        std::string err;  // empty: killed by signal
        int signal_number;
    };
    const Case cases[] = {
        {"disk full at the first write",
         fault("write", 1, ENOSPC),
         {"mark", "work/big.zip"},
         "molvane-archive: work/big.zip: cannot write the marked archive: Write error: No space left on device\n",
         0},
        {"write error part-way",
         fault("write", 40, EIO),
         {"mark", "work/big.zip"},
         "molvane-archive: work/big.zip: cannot write the marked archive: Write error: Input/output error\n",
         0},
        {"fsync fails",
         fault("fsync", 1, EIO),
         {"mark", "work/big.zip"},
         "molvane-archive: work/big.zip: cannot write the marked archive to disk: Input/output error\n",
         0},
        {"rename fails",
         fault("rename", 1, EXDEV),
         {"mark", "work/big.zip"},
         "molvane-archive: work/big.zip: cannot replace it: Invalid cross-device link\n",
         0},
        {"rename fails for a copy",
         fault("rename", 1, EIO),
         {"mark", "-o", "work/out.app", "work/big.zip"},
         "molvane-archive: work/big.zip: cannot replace it: Input/output error\n",
         0},
        {"SIGTERM part-way", kill_at("write", 30, SIGTERM), {"mark", "work/big.zip"}, "", SIGTERM},
        {"SIGINT at the fsync", kill_at("fsync", 1, SIGINT), {"mark", "work/big.zip"}, "", SIGINT},
        {"SIGKILL at the first write", kill_at("write", 1, SIGKILL), {"mark", "work/big.zip"}, "", SIGKILL},
        {"SIGKILL part-way", kill_at("write", 50, SIGKILL), {"mark", "work/big.zip"}, "", SIGKILL},
        {"SIGKILL at the fsync", kill_at("fsync", 1, SIGKILL), {"mark", "work/big.zip"}, "", SIGKILL},
        {"SIGKILL at the rename", kill_at("rename", 1, SIGKILL), {"mark", "work/big.zip"}, "", SIGKILL},
    };
    for (const Case &c : cases) {
        std::vector<std::string> env = c.env;
        env.push_back(shim);
        const Outcome outcome = tool_run(c.args, env);
        if (c.signal_number == 0) {
            EXPECT_TRUE(outcome.exited_with(1)) << c.name << ": " << outcome.describe();
            EXPECT_EQ(outcome.err, c.err) << c.name;
        } else {
            EXPECT_TRUE(outcome.killed_by(c.signal_number)) << c.name << ": " << outcome.describe();
        }
        EXPECT_TRUE(read_file(work + "/big.zip") == original) << c.name << ": the original changed";
        std::vector<std::string> left = listing(work);
        if (c.signal_number == SIGKILL) {
            ASSERT_EQ(left.size(), 2U) << c.name;
            EXPECT_EQ(left[0].rfind(".big.zip.molvane-archive-unfinished.", 0), 0U) << left[0];
            unlink((work + "/" + left[0]).c_str());
            left.erase(left.begin());
        }
        EXPECT_EQ(left, std::vector<std::string>{"big.zip"}) << c.name;
    }

    // The directory's fsync comes after the rename: the file is marked by
    // then, and the failure to make that durable is still reported.
    std::vector<std::string> env = fault("fsync", 2, EIO);
    env.push_back(shim);
    const Outcome outcome = tool_run({"mark", "work/big.zip"}, env);
    EXPECT_TRUE(outcome.exited_with(1)) << outcome.describe();
    EXPECT_EQ(outcome.err,
              "molvane-archive: work/big.zip: replaced, but cannot make that durable: Input/output error\n");
    EXPECT_TRUE(runner_accepts(work + "/big.zip"));
    EXPECT_EQ(listing(work), std::vector<std::string>{"big.zip"});
}

// libzip's result is read back before it may replace anything: a damaged
// beginning or a changed entry is refused.
TEST_F(ArchiveTool, RefusesAResultThatFailsVerification)
{
#if SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers' own interceptors would stand in the way of the fault shim";
#endif
    write_libzip_archive(work + "/app.zip");
    ASSERT_TRUE(tool_run({"mark", "-o", dir / "reference.zip", "work/app.zip"}).exited_with(0));
    const std::string reference = read_file(dir / "reference.zip");
    const std::string::size_type central = reference.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    const std::string original = read_file(work + "/app.zip");
    struct Case {
        const char *name;
        std::size_t offset;  // of the byte inverted in the one write of the archive
        std::string reason;
    };
    const Case cases[] = {
        {"signature", 0, "the marked archive does not pass the runner's check"},
        {"marker", reference.find("\xFE\xCA"), "the marked archive does not pass the runner's check"},
        {"CRC in the central directory", central + 16, "the marked archive's entries differ from the original's"},
        {"end record", reference.rfind("PK\x05\x06"),
         "the marked archive cannot be read back: damaged, or not a ZIP archive: Not a zip archive"},
    };
    for (const Case &c : cases) {
        const Outcome outcome =
            tool_run({"mark", "work/app.zip"}, {std::string("LD_PRELOAD=") + FAULT_SHIM, "FAULT_CALL=write",
                                                "FAULT_NTH=1", "FAULT_CORRUPT=" + std::to_string(c.offset)});
        EXPECT_TRUE(outcome.exited_with(1)) << c.name << ": " << outcome.describe();
        EXPECT_EQ(outcome.err, "molvane-archive: work/app.zip: " + c.reason + "\n") << c.name;
        EXPECT_TRUE(read_file(work + "/app.zip") == original) << c.name;
        EXPECT_EQ(listing(work), std::vector<std::string>{"app.zip"}) << c.name;
    }
}

// A file-size limit: write fails with EFBIG instead of SIGXFSZ ending the
// process, for the marked archive and for a plain copy.
TEST_F(ArchiveTool, KeepsTheOriginalUnderAFileSizeLimit)
{
    write_large_archive(work + "/big.zip");
    write_large_archive(work + "/marked.app");
    ASSERT_TRUE(tool_run({"mark", "work/marked.app"}).exited_with(0));
    const std::string big = read_file(work + "/big.zip");
    const Outcome in_place = shell("ulimit -f 20000; exec \"$TOOL\" mark work/big.zip");
    EXPECT_TRUE(in_place.exited_with(1)) << in_place.describe();
    EXPECT_EQ(in_place.err,
              "molvane-archive: work/big.zip: cannot write the marked archive: Write error: File too large\n");
    const Outcome copy = shell("ulimit -f 20000; exec \"$TOOL\" mark -o work/out.app work/marked.app");
    EXPECT_TRUE(copy.exited_with(1)) << copy.describe();
    EXPECT_EQ(copy.err, "molvane-archive: work/marked.app: cannot write the copy: File too large\n");
    EXPECT_TRUE(read_file(work + "/big.zip") == big);
    EXPECT_EQ(listing(work), (std::vector<std::string>{"big.zip", "marked.app"}));
}

}  // namespace
