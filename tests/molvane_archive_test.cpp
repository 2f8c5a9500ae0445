// The archive tool as a process: check's verdicts against the runner's own,
// its reasons, mark on archives of every producer at hand (the result is the
// input with the marker inserted and the offsets moved, byte for byte, as an
// independent reading shows), its refusals, what it replaces and with which
// owner and permissions, and the original kept whole under every fault that
// can strike a rewrite.
#include "archive_tool_fixture.h"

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

// check and the runner judge every row of the runner's byte table alike,
// and the way the table expects; so too files that go on past the bytes
// read, whose extra field ends at byte 65,535 or one further.
TEST_F(ArchiveTool, CheckAgreesWithTheRunner)
{
    // The two rows added below bracket the limit of what is read: 30 header bytes, a 65,501-byte
    // name and the 4-byte marker block end at 65,535, and one filler byte more in the extra field
    // makes that 65,536. The 1,000 bytes appended after each keep the file longer than the limit,
    // so the end of the file cannot decide the verdict.
    std::vector<BytesCase> cases = bytes_cases();
    cases.push_back({"long file, extra field ends at byte 65,535",
                     named(filler(65501), marker_block()).build() + filler(1000), Verdict::accepted});
    cases.push_back({"long file, extra field ends at byte 65,536",
                     named(filler(65501), marker_block() + filler(1)).build() + filler(1000), Verdict::bad_magic});
    for (const BytesCase &c : cases) {
        const std::string path = work + "/case.zip";
        write_file(path, c.bytes);
        // The table tells several kinds of refusal apart, but an exit status and the runner's
        // answer are plain yes or no, so every verdict other than accepted counts here as a
        // refusal.
        const bool accepted = c.expected == Verdict::accepted;
        const Outcome outcome = tool_run({"check", path});
        EXPECT_EQ(outcome.exited_with(0), accepted) << c.name << ": " << outcome.describe();
        const std::string verdict = accepted ? ": application archive\n" : ": not an application archive: ";
        // Compares the path and the verdict words alone, since the reason after them differs from
        // row to row. Output that is too short makes substr return less and the comparison fail;
        // it does not throw, as the position is 0.
        EXPECT_EQ(outcome.out.substr(0, path.size() + verdict.size()), path + verdict) << c.name;
        EXPECT_EQ(runner_accepts(path), accepted) << c.name;
    }
}

// Each row writes a file with one particular shape and expects the whole line that check prints,
// so a change of wording in the tool has to be repeated here. The headers built first are those
// that need more than a line; the rest are spelled out in the table.
TEST_F(ArchiveTool, CheckSaysWhyInWordsAUserCanActOn)
{
    // Two well-formed blocks, neither of them the marker: 4 + 5 bytes and 4 + 0 bytes. The reason
    // must name both ids in the order in which they stand in the field.
    LocalHeader no_marker = named(text("a.txt"), extra_block(0x5455, 5, filler(5)) + extra_block(0x7875, 0));
    no_marker.rest = filler(20);
    LocalHeader empty_extra = named(text("a.txt"), {});
    empty_extra.rest = filler(20);
    // The first block claims 100 bytes of data, but just the 4 bytes of the marker block follow
    // it. The marker's bytes are there, yet they lie inside the claimed data, so the walk over the
    // blocks must stop at the bad size and not find them.
    LocalHeader overshoot = with_extra(extra_block(0x0001, 100) + marker_block());
    // A block starts with a 4-byte header, two bytes of id and two of size, so the 2 bytes left
    // after the complete first block cannot be another one. The next header leaves 1 byte, which
    // also checks the singular wording.
    LocalHeader stray = with_extra(extra_block(0x0001, 0) + filler(2));
    stray.rest = filler(10);
    LocalHeader stray_one = with_extra(extra_block(0x0001, 0) + filler(1));
    stray_one.rest = filler(10);
    LocalHeader past_file = with_extra(marker_block());
    // Overrides the length that the header declares while the bytes stay as they are: 30 + 1 byte
    // of name + 4 of marker make 35, but the field now claims to reach 31 + 40 = 71.
    past_file.extra_length = 40;
    // Ends exactly where its markerless extra field ends: whole, not cut.
    const LocalHeader exact_end = with_extra(extra_block(0x0001, 1, filler(1)));
    // The name alone carries the extra field out of reach: it begins at 30 + 65,530 = 65,560, past
    // the 65,535 bytes that are read. The filler added in the table keeps the file from ending
    // first, which would give another reason.
    const LocalHeader beyond_read = named(filler(65530), extra_block(1, 0) + marker_block());
    // Its extra field ends at byte 65,532: the marker would not fit.
    LocalHeader crowded = named(filler(65002), extra_block(0x5455, 496, filler(496)));
    // The sum is 30 + 65,002 + 4 + 496 = 65,532, and 4 more for the marker give 65,536, one byte
    // too many. The bytes added here follow the extra field and do not count towards that sum.
    crowded.rest = filler(100);
    // Shared by the rows whose first header is sound but whose remainder is filler or nothing.
    // They show that check also looks at whether mark could work before it advises it.
    const std::string cut_short = "molvane-archive mark cannot add one: damaged: it has no end-of-central-directory "
                                  "record (cut short, perhaps)";
    struct Case {
        const char *file;
        Bytes bytes;
        // Just the part after the fixed words; the loop adds the path, the verdict and the
        // newline.
        std::string reason;
    };
    // The smallest possible archive is 30 header bytes, a 1-byte name and the 4-byte marker block,
    // 35 in all, which is why the 34-byte row with an empty name is refused for its size. The last
    // row is shorter still, a bare 22-byte end record, but must be called an empty archive: that
    // test has to come before the one for size. In the stub row the script takes 10 + 7 = 17
    // bytes.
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
        {"bare.zip", empty_extra.build(),
         "the first entry's extra field is empty and has no marker block; " + cut_short},
        {"exact.zip", exact_end.build(),
         "the first entry's extra field (blocks 0x0001) has no marker block; " + cut_short},
        {"overshoot.zip", overshoot.build() + filler(100),
         "the size of block 0x0001 runs past the end of the first entry's extra field; molvane-archive mark cannot "
         "add a marker block to it"},
        {"stray.zip", stray.build(),
         "the first entry's extra field ends in 2 bytes that are no block; molvane-archive mark cannot add a marker "
         "block to it"},
        {"stray-one.zip", stray_one.build(),
         "the first entry's extra field ends in 1 byte that is no block; molvane-archive mark cannot add a marker "
         "block to it"},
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
        // A refusal by check is an answer and not a failure of the tool: status 1, the reason on
        // standard output, and nothing on standard error.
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
    // The noise comes from a fixed seed and does not compress, so its 300,000 bytes are sure to
    // need more than one 100k segment. The stub of 70,000 bytes is longer than the 65,535 bytes
    // read from the start, so the archive behind it must be found in another way. zip -A rewrites
    // the offsets in one of the two stubbed files to count the stub; the other keeps offsets that
    // ignore it.
    const Outcome made = shell("set -e; cd work; python3 -c 'import random; random.seed(7); "
                               "open(\"noise.bin\", \"wb\").write(random.randbytes(300000))'; "
                               "zip -q -s 100k split.zip noise.bin; head -c 70000 /dev/zero > stub.bin; "
                               "zip -q plain.zip noise.bin; cat stub.bin plain.zip > sfx-unadjusted.zip; "
                               "cp sfx-unadjusted.zip sfx-adjusted.zip; zip -q -A sfx-adjusted.zip; "
                               "cp plain.zip 'my app.zip'; cp plain.zip \"it's.zip\"; cp plain.zip ./-dash.zip; "
                               "rm noise.bin stub.bin; mkfifo pipe");
    ASSERT_TRUE(made.exited_with(0)) << made.describe();
    const std::string join = "join the segments first (zip -s 0 IN.zip --out OUT.zip)";
    // These are the two blocks that zip puts into a local header by default, so the reason also
    // shows that check reads the extra fields of a real producer.
    const std::string no_marker = "the first entry's extra field (blocks 0x5455, 0x7875) has no marker block; ";
    const std::string stub = "does not begin with a ZIP local file header; one begins after 70000 bytes of other "
                             "data (a script or a self-extracting stub, perhaps)";
    struct Case {
        std::string file;
        std::string reason;
    };
    // The two stubbed archives must get the same reason whether or not their offsets count the
    // stub. The last four rows cover the quoting: a plain name stays bare, a space calls for
    // single quotes, a quote inside them is written as '\'' and a leading dash gets ./ in front so
    // that mark does not take it for an option.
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
        // The launch is put together by hand so that the tool stands in work itself. The files can
        // then be named without a directory, and the name that begins with a dash really reaches
        // the tool in that form.
        Launch launch;
        launch.program = tool;
        // The -- ends the options; without it -dash.zip would be parsed as one.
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
        // The advice stands between the first and the last backtick of the line. None of the three
        // names contains a backtick, so the first one found opens the command.
        const std::string::size_type begin = out.find('`');
        const std::string command = out.substr(begin + 1, out.rfind('`') - begin - 1);
        std::string check = command;
        // Replaces the 6 characters of " mark " with " check ", which turns the advised command
        // into one that examines the same file under the same quoting.
        check.replace(check.find(" mark "), 6, " check ");
        // The advice calls the tool by its bare name, so the test's directory goes to the front of
        // PATH. The parts are joined by &&: the script exits with 0 only if the mark succeeds and
        // check then accepts the result.
        std::string script = "PATH=" + dir.path() + ":$PATH && ";
        script += command;
        script += " && ";
        script += check;
        const Outcome pasted = shell(script);
        EXPECT_TRUE(pasted.exited_with(0)) << file << ": " << command << ": " << pasted.describe();
    }
}

// The second run mixes one good file with three that fail in different ways, and the good one
// comes first. Its line and the three refusals must all appear in the order given, and the exit
// status must still be 1.
TEST_F(ArchiveTool, CheckReportsEachFileInOrderAndFailsIfAnyFails)
{
    // As root, this test hands the tool to the user nobody. A user namespace that maps no such uid
    // cannot do that, so the test is skipped there and not failed.
    if (geteuid() == 0 && !user_exists_here(nobody)) {
        GTEST_SKIP() << "root here, but this user namespace maps no uid for nobody";
    }
    write_file(work + "/app.app", application_archive());
    make_directories(work + "/directory");
    // The file must be unreadable for whoever runs the tool. Under root that is nobody, for whom a
    // root-owned file of mode 0600 is closed; otherwise it is the file's own owner, whom mode 0000
    // shuts out.
    write_file(work + "/secret.app", application_archive(), geteuid() == 0 ? 0600 : 0000);
    // The same file given twice is reported twice: arguments are handled one by one, without
    // removing repeats.
    const Outcome all_good = tool_run({"check", "work/app.app", "work/app.app"});
    EXPECT_TRUE(all_good.exited_with(0)) << all_good.describe();
    EXPECT_EQ(all_good.out, "work/app.app: application archive\nwork/app.app: application archive\n");

    // Root reads any file, so the run drops to an unprivileged user.
    const std::optional<uid_t> unprivileged = geteuid() == 0 ? std::optional<uid_t>(nobody) : std::nullopt;
    const Outcome mixed =
        tool_run({"check", "work/app.app", "work/missing", "work/directory", "work/secret.app"}, {}, unprivileged);
    EXPECT_TRUE(mixed.exited_with(1)) << mixed.describe();
    // The directory can be opened and fails at reading, so its reason says "cannot read", while
    // the missing and the forbidden file fail at opening.
    EXPECT_EQ(mixed.out, "work/app.app: application archive\n"
                         "work/missing: not an application archive: cannot open: No such file or directory\n"
                         "work/directory: not an application archive: cannot read: Is a directory\n"
                         "work/secret.app: not an application archive: cannot open: Permission denied\n");
    EXPECT_EQ(mixed.err, "");
}

// Pins down the exit statuses: 0 for success, 1 for a file that could not be handled, 2 for a
// wrong command line. In the rows with status 2, standard error holds one line with the cause
// followed by the whole usage text, and standard output stays empty.
TEST_F(ArchiveTool, CommandLine)
{
    write_file(work + "/a.zip", application_archive(false));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // In the row with two dashes twice, the first ends the options and the second is a file name,
    // which then fails to open. An empty OUTPUT counts as a missing one. Giving one FILE twice
    // with -o is still two files, so it is refused.
    const Case cases[] = {
        {{"--help"}, 0, usage, ""},
        {{"--version"}, 0, "molvane-archive " MOLVANE_VERSION "\nlibdeflate " LIBDEFLATE_VERSION "\n", ""},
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
        // Labels a failure with the first two arguments at most. The row without arguments needs a
        // name of its own, since c.args[0] does not exist there.
        const std::string name = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_TRUE(outcome.exited_with(c.status)) << name << ": " << outcome.describe();
        EXPECT_EQ(outcome.out, c.out) << name;
        EXPECT_EQ(outcome.err, c.err) << name;
    }
    // No command in the table may have left a result or a temporary file beside the input.
    EXPECT_EQ(listing(work), std::vector<std::string>{"a.zip"});
}

// The one property of marking, over a table of archives: marked to a copy
// (under UTC) and in place (under a time zone with a gap), the two results
// are the same bytes, which are the input with the marker inserted and the
// offsets moved and nothing else; the runner and check accept them, Python's
// zipfile still reads every entry and its data, and the permissions are kept
// in place and less the umask for a copy.
class MarkProperty : public ArchiveTool {
protected:
    // Marks one archive from work in both ways and checks the results against a copy taken
    // beforehand. With python_reads false the comparison of entries is skipped and the rest still
    // runs. An ASSERT that fails here returns from this method alone, so the calling test goes on
    // with its next archive.
    void expect_exact_marking(const std::string &name, const std::string &password, bool python_reads) const
    {
        const std::string original = work + "/" + name;
        // Marking in place overwrites the file in work, so the comparisons need this untouched
        // copy. It lies outside work, as the marked copy does.
        const std::string pristine = dir / ("pristine-" + name);
        ASSERT_TRUE(shell("cp '" + original + "' '" + pristine + "'").exited_with(0));
        // The entries have to be read before the file is marked; read later, they would just be
        // compared with themselves.
        const std::string entries = python_reads ? entries_of(original, password) : "";
        // An input that already carried the marker would be left as it is, and the checks below
        // would then pass without anything having been marked.
        ASSERT_FALSE(runner_accepts(original)) << name;
        chmod(original.c_str(), 0750);

        const std::string copy = dir / ("copy-" + name);
        // The marking to a copy has to come first, because the marking in place changes the input
        // of both. The two time zones would bring out any date that the tool converted to local
        // time and back when it should have copied it.
        const Outcome to_copy = tool_run({"mark", "-o", copy, original}, {"TZ=UTC"});
        EXPECT_TRUE(to_copy.exited_with(0)) << name << ": " << to_copy.describe();
        const Outcome in_place = tool_run({"mark", original}, {"TZ=Europe/Berlin"});
        EXPECT_TRUE(in_place.exited_with(0)) << name << ": " << in_place.describe();
        // A successful mark prints nothing on either stream.
        EXPECT_EQ(in_place.out + in_place.err, "") << name;

        // Both the exact edit of the same input: the same bytes.
        EXPECT_EQ(unmark_differences(copy, pristine), "") << name << ", marked to a copy";
        // Both results are compared with the same pristine file, and an empty string means no
        // difference from the exact edit. Together the two comparisons show that the results are
        // equal to each other.
        EXPECT_EQ(unmark_differences(original, pristine), "") << name << ", marked in place";
        EXPECT_TRUE(tool_run({"check", original}).exited_with(0)) << name;
        EXPECT_TRUE(runner_accepts(original)) << name;
        if (python_reads) {
            EXPECT_EQ(entries_of(original, password), entries) << name;
        }
        // The mask 07777 takes away the file type and keeps the permission and special bits. For
        // the copy in the next check a umask of 022 is expected, and 0750 less 022 is still 0750.
        EXPECT_EQ(mode_of(original) & 07777U, 0750U) << name;
        EXPECT_EQ(mode_of(copy) & 07777U, 0750U & ~022U) << name;
        // Both helper files go before the next archive is tried, so that large ones do not pile
        // up. On a failed ASSERT above they stay where they are.
        unlink(copy.c_str());
        unlink(pristine.c_str());
    }
};

// Runs the marking check over archives from several programs, which differ in the extra fields,
// flags and record layouts they write. A producer that is not installed is noted and passed over,
// and the others are still checked.
TEST_F(MarkProperty, HoldsForTheArchivesOfEveryProducer)
{
    struct Producer {
        const char *file;
        const char *tool;     // needed on PATH, or empty
        std::string command;  // run in src/, writing ../work/FILE
        const char *password;
        // Whether Python's zipfile can serve as the independent reader. It cannot decrypt AES, for
        // example, so that row relies on the byte comparison, the runner and check.
        bool python_reads;
    };
    // Begins with a space because it is appended directly to the zip commands.
    const std::string files = " app/main.txt app/tiny.txt app/x";
    // Rows without a command name files that the Python script and the libzip helper write before
    // the loop. Among the zip rows, -X leaves out the extra file attributes, -0 stores without
    // compressing, -fz forces ZIP64 fields and -fd forces data descriptors after the entry data.
    const Producer producers[] = {
        {"zip-default.zip", "zip", "zip -q -X ../work/zip-default.zip" + files, "", true},
        {"zip-stored.zip", "zip", "zip -q -0 ../work/zip-stored.zip" + files, "", true},
        {"zip-zip64.zip", "zip", "zip -q -fz ../work/zip-zip64.zip" + files, "", true},
        {"zip-encrypted.zip", "zip", "zip -q -P secret ../work/zip-encrypted.zip" + files, "secret", true},
        {"zip-comment.zip", "zip",
         "zip -q ../work/zip-comment.zip" + files +
             " && echo 'the archive comment' | zip -q -z ../work/zip-comment.zip",
         "", true},
        {"zip-streamed.zip", "zip",
         "seq 1 500 | zip -q -fd ../work/zip-streamed.zip - && zip -q -fd ../work/zip-streamed.zip app/tiny.txt", "",
         true},
        {"bsdtar-deflate.zip", "bsdtar", "bsdtar --format zip -cf ../work/bsdtar-deflate.zip app", "", true},
        {"bsdtar-store.zip", "bsdtar",
         "bsdtar --format zip --options zip:compression=store -cf ../work/bsdtar-store.zip app", "", true},
        {"bsdtar-aes.zip", "bsdtar",
         "bsdtar --format zip --options zip:encryption=aes256 --passphrase secret -cf ../work/bsdtar-aes.zip app", "",
         false},
        {"7z-deflate.zip", "7z", "7z a -tzip ../work/7z-deflate.zip app >/dev/null", "", true},
        {"7z-store.zip", "7z", "7z a -tzip -mx=0 ../work/7z-store.zip app >/dev/null", "", true},
        {"python-deflated.zip", "", "", "", true},
        {"python-stored.zip", "", "", "", true},
        {"python-zip64.zip", "", "", "", true},
        {"python-comments.zip", "", "", "", true},
        {"crafted-date-zero.zip", "", "", "", false},
        {"crafted-time-in-gap.zip", "", "", "", true},
        {"crafted-utf8-flag.zip", "", "", "", true},
        {"crafted-zip64-offsets.zip", "", "", "", true},
        {"crafted-directory-order.zip", "", "", "", true},
        {"libzip.zip", "", "", "", true},
    };
    // The three inputs differ in kind: one long enough to be worth compressing, one of 4 bytes,
    // and one of a single byte that is also executable. Because of set -e and the && chain, any
    // step that fails ends the script with an error, which the ASSERT below turns into a message.
    const Outcome sources = shell("set -e; mkdir -p src/app && cd src && seq 1 20000 > app/main.txt && "
                                  "printf 'tiny' > app/tiny.txt && printf '%s' 'x' > app/x && chmod 755 app/x && "
                                  "python3 " ZIP_PRODUCERS " ../work python crafted");
    ASSERT_TRUE(sources.exited_with(0)) << sources.describe();
    write_libzip_archive(work + "/libzip.zip");
    std::string missing;
    for (const Producer &producer : producers) {
        // An empty tool means that the file has already been made. Otherwise command -v asks
        // whether the shell finds the program on PATH, and if not, the row is added to the list of
        // what was passed over.
        if (*producer.tool != '\0' && !shell(std::string("command -v ") + producer.tool).exited_with(0)) {
            missing += std::string(missing.empty() ? "" : ", ") + producer.file + " (no " + producer.tool + ")";
            continue;
        }
        if (!producer.command.empty()) {
            const Outcome made = shell("cd src && " + producer.command);
            ASSERT_TRUE(made.exited_with(0)) << producer.file << ": " << made.describe();
        }
        expect_exact_marking(producer.file, producer.password, producer.python_reads);
    }
    if (!missing.empty()) {
        // The skip comes after the loop, so the archives that could be made have been checked by
        // then. A failure among them still fails the test, since a failed check outweighs a skip.
        GTEST_SKIP() << "not made, for want of the producer: " << missing;
    }
}

// The sizes at the edges: a first header whose marker ends at the last byte
// the runner reads, 70,000 entries (a ZIP64 end
// record for the count), and a sparse archive whose second header and
// central directory lie past 4 GiB, so that their offsets stand only in
// ZIP64 fields.
TEST_F(MarkProperty, HoldsForManyEntriesAndOffsetsPast4GiB)
{
    // The three words choose which sets of archives the script writes into work: the one with
    // 70,000 entries, the one that passes 4 GiB, and those whose first name brings the marker to
    // the edge of what the runner reads.
    const Outcome made = shell("python3 " ZIP_PRODUCERS " work many past-4gib boundary");
    ASSERT_TRUE(made.exited_with(0)) << made.describe();
    // Its marker ends exactly at byte 65,535, the last the runner reads.
    expect_exact_marking("crafted-name-65501.zip", "", true);
    // 70,000 entries are more than the 16-bit count of the ordinary end record can hold, which
    // goes up to 65,535. Here and in the next call the comparison of entries through Python is
    // left out.
    expect_exact_marking("python-70000-entries.zip", "", false);
    expect_exact_marking("crafted-past-4gib.zip", "", false);
    struct stat marked {};
    stat((work + "/crafted-past-4gib.zip").c_str(), &marked);
    // st_blocks counts units of 512 bytes, so the marked file may occupy less than 1 MiB on disk
    // although its length is past 4 GiB. A copy that wrote out the holes as zeros would take up
    // the full length.
    EXPECT_LT(marked.st_blocks * 512, 1 << 20) << "the marked copy of a sparse archive is no longer sparse";
}

// Marking twice must be harmless. In place, an archive that already has the marker is not touched;
// with -o it is copied byte for byte and not refused, so a caller finds OUTPUT in either case.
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
    // A rewrite puts a new file in the old one's place, which would show as another inode even if
    // the bytes were the same.
    EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten";
    EXPECT_EQ(read_file(work + "/app.app"), std::string(marked.begin(), marked.end()));

    const Outcome copy = tool_run({"mark", "-o", "work/copy.app", "work/app.app"});
    EXPECT_TRUE(copy.exited_with(0)) << copy.describe();
    EXPECT_EQ(read_file(work + "/copy.app"), std::string(marked.begin(), marked.end()));
    EXPECT_EQ(listing(work), (std::vector<std::string>{"app.app", "copy.app"}));
}

// In place the file keeps its mode, special bits included, and its owner;
// a new OUTPUT is the caller's, with the input's permission bits less the
// umask and never a set-user-ID, set-group-ID or sticky bit.
TEST_F(ArchiveTool, GivesOwnerAndPermissionsAsTheyBelong)
{
    if (geteuid() == 0 && !user_exists_here(nobody)) {
        GTEST_SKIP() << "root here, but this user namespace maps no uid for nobody";
    }
    const bool root = geteuid() == 0;
    // The modes bring out what the umask and the special bits do. For the copy, 0666 becomes 0644,
    // 0640 stays as it is, and 04755, 02775 and 01777 all become 0755. In place each of the five
    // must come back unchanged.
    for (const mode_t mode : {0666U, 0640U, 04755U, 02775U, 01777U}) {
        const std::string input = work + "/app.zip";
        const std::string copy = work + "/copy.app";
        write_libzip_archive(input);
        if (root) {
            ASSERT_EQ(chown(input.c_str(), nobody, nobody), 0);
        }
        // The mode has to be set after the owner, because chown on Linux clears the set-user-ID
        // and set-group-ID bits of an executable file, even for root.
        ASSERT_EQ(chmod(input.c_str(), mode), 0);
        // The umask is set inside the shell, so the one under which the tests run does not matter.
        // Since exec replaces the shell with the tool, the status seen here is the tool's own.
        const Outcome to_copy = shell("umask 022; exec \"$TOOL\" mark -o work/copy.app work/app.zip");
        ASSERT_TRUE(to_copy.exited_with(0)) << to_copy.describe();
        // A much stricter umask than before: if it had any effect in place, 0666 would come out as
        // 0600.
        const Outcome in_place = shell("umask 077; exec \"$TOOL\" mark work/app.zip");
        ASSERT_TRUE(in_place.exited_with(0)) << in_place.describe();
        EXPECT_EQ(mode_of(input) & 07777U, mode) << std::oct << mode;
        // The mask 0755 does two things at once: it takes out the write bits for group and others,
        // as the umask 022 does, and it drops the three special bits.
        EXPECT_EQ(mode_of(copy) & 07777U, mode & 0755U) << std::oct << mode;
        struct stat kept {};
        struct stat made {};
        stat(input.c_str(), &kept);
        stat(copy.c_str(), &made);
        // Without root the input already belongs to the caller, so keeping the owner would show
        // nothing there.
        if (root) {
            EXPECT_EQ(kept.st_uid, nobody);
            EXPECT_EQ(kept.st_gid, nobody);
        }
        EXPECT_EQ(made.st_uid, geteuid());
        EXPECT_EQ(made.st_gid, getegid());
        // Both files go before the next mode. A copy.app left behind would make the next round
        // write to an existing OUTPUT and not to a new one.
        unlink(input.c_str());
        unlink(copy.c_str());
    }
}

// Where the result goes: through a symbolic link to its target, the link
// kept; OUTPUT that is FILE itself is marking in place; a read-only source
// directory is no obstacle to an OUTPUT elsewhere; a missing directory is
// named.
TEST_F(ArchiveTool, PutsTheResultWhereItBelongs)
{
    if (geteuid() == 0 && !user_exists_here(nobody)) {
        GTEST_SKIP() << "root here, but this user namespace maps no uid for nobody";
    }
    write_libzip_archive(work + "/app.zip");
    const std::string original = read_file(work + "/app.zip");
    // A relative target is resolved from the directory of the link, so this one leads to
    // work/app.zip, and the one below in out leads to work/out/old.app.
    make_symlink("app.zip", work + "/link.zip");
    make_directories(work + "/out");
    write_file(work + "/out/old.app", text("old"));
    make_symlink("old.app", work + "/out/via-link.app");

    // Input and output are both named through links here. The result must replace old.app behind
    // the one link, and the file behind the other must stay unmarked.
    const Outcome through_link = tool_run({"mark", "-o", "work/out/via-link.app", "work/link.zip"});
    ASSERT_TRUE(through_link.exited_with(0)) << through_link.describe();
    EXPECT_TRUE(S_ISLNK(mode_of(work + "/out/via-link.app")));
    EXPECT_TRUE(runner_accepts(work + "/out/old.app"));
    EXPECT_EQ(read_file(work + "/app.zip"), original);
    EXPECT_EQ(unmark_differences(work + "/out/old.app", work + "/app.zip"), "");

    // The two names differ but lead to the same file, so this counts as marking in place, and the
    // link has to survive it as a link.
    const Outcome onto_itself = tool_run({"mark", "-o", "work/app.zip", "work/link.zip"});
    ASSERT_TRUE(onto_itself.exited_with(0)) << onto_itself.describe();
    EXPECT_TRUE(S_ISLNK(mode_of(work + "/link.zip")));
    // Two separate markings of the same archive, one to another file and one in place, must give
    // the same bytes.
    EXPECT_EQ(read_file(work + "/app.zip"), read_file(work + "/out/old.app"));
    struct stat before {};
    stat((work + "/app.zip").c_str(), &before);
    // The same pair the other way round, and app.zip already carries the marker by now. There is
    // nothing left to do, so the inode compared below must not change.
    ASSERT_TRUE(tool_run({"mark", "-o", "work/link.zip", "work/app.zip"}).exited_with(0));
    struct stat after {};
    stat((work + "/app.zip").c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino) << "a marked FILE rewritten onto itself";

    make_directories(work + "/read-only");
    write_libzip_archive(work + "/read-only/in.zip");
    // The mode 0555 lets the directory be read and searched but nothing be created in it. A
    // temporary file placed beside the input and not beside OUTPUT would fail here.
    chmod((work + "/read-only").c_str(), 0555);
    // Root is not held back by directory permissions, so under root the tool runs as nobody; out
    // is opened to everyone for that user to write there.
    const std::optional<uid_t> unprivileged = geteuid() == 0 ? std::optional<uid_t>(nobody) : std::nullopt;
    chmod((work + "/out").c_str(), 0777);
    const Outcome from_read_only =
        tool_run({"mark", "-o", "work/out/new.app", "work/read-only/in.zip"}, {}, unprivileged);
    EXPECT_TRUE(from_read_only.exited_with(0)) << from_read_only.describe();
    EXPECT_TRUE(runner_accepts(work + "/out/new.app"));
    // The write permission has to come back so that an ordinary user can remove the directory at
    // the end of the test.
    chmod((work + "/read-only").c_str(), 0755);

    const Outcome missing = tool_run({"mark", "-o", "work/nodir/out.app", "work/app.zip"});
    EXPECT_TRUE(missing.exited_with(1)) << missing.describe();
    EXPECT_EQ(missing.err, "molvane-archive: work/app.zip: cannot write work/nodir/out.app: the directory work/nodir "
                           "does not exist\n");
    // Neither the refused run nor any of the successful ones may have left a temporary file in
    // work or, as the next check shows, in out.
    EXPECT_EQ(listing(work), (std::vector<std::string>{"app.zip", "link.zip", "out", "read-only"}));
    EXPECT_EQ(listing(work + "/out"), (std::vector<std::string>{"new.app", "old.app", "via-link.app"}));
}

// Every refusal: one line on standard error, the file exactly as it was,
// nothing else left in the directory.
TEST_F(ArchiveTool, RefusesWhatItCannotMarkAndLeavesItAlone)
{
    if (geteuid() == 0 && !user_exists_here(nobody)) {
        GTEST_SKIP() << "root here, but this user namespace maps no uid for nobody";
    }
    // The sound archive is kept outside work, so that it does not appear in the listings compared
    // at the end.
    write_libzip_archive(dir / "good.zip");
    const std::string good = read_file(dir / "good.zip");
    LocalHeader crowded = named(filler(65002), extra_block(0x5455, 496, filler(496)));
    crowded.rest = filler(100);
    write_file(work + "/text.zip", text("just some text, long enough to be read as a header"));
    write_file(work + "/stub.app", text("#!/bin/sh\nexec x\n") + Bytes(good.begin(), good.end()));
    // The first half keeps a valid local header at the start and loses the end record, which is
    // what an interrupted download looks like.
    write_file(work + "/truncated.zip", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2)));
    write_file(work + "/crowded.zip", crowded.build());
    LocalHeader cut = with_extra(extra_block(0x5455, 0));
    // The file has 30 + 1 + 4 = 35 bytes, while the extra field now claims to end at byte 71.
    cut.extra_length = 40;
    write_file(work + "/cut.zip", cut.build());
    write_file(work + "/nothing.zip", Bytes{});
    write_file(work + "/empty.zip", text("PK\x05\x06") + filler(18, 0));
    // The end record points one byte into the central directory.
    std::string off_by_one = good;
    // An end record without a comment is 22 bytes long and holds the directory's offset at byte
    // 16, which is 6 bytes before the end of the file.
    off_by_one[good.size() - 6] = static_cast<char>(off_by_one[good.size() - 6] + 1);
    write_file(work + "/off-by-one.zip", off_by_one);
    // Of the two archives at the boundary, the one with the 65,501-byte name can be marked and is
    // covered elsewhere, so it is removed; the one with 65,502 stays as a refusal. The stub of
    // 70,000 bytes again reaches past the part of a file that is read first, and the noise is
    // incompressible so that zip has to split it.
    const Outcome made =
        shell("set -e; cd work; python3 " ZIP_PRODUCERS " . refused boundary; rm crafted-name-65501.zip; "
              "head -c 70000 /dev/zero > stub; cat stub ../good.zip > long-stub.zip; rm stub; "
              "python3 -c 'import random; random.seed(7); "
              "open(\"noise\", \"wb\").write(random.randbytes(150000))'; "
              "zip -q -s 100k split.zip noise; rm noise; mkfifo pipe");
    ASSERT_TRUE(made.exited_with(0)) << made.describe();
    make_directories(work + "/directory.zip");
    make_directories(work + "/locked");
    // The file itself is readable and writable for everyone, which leaves the directory as the one
    // obstacle. The directory is closed afterwards, since an ordinary user could not put the file
    // there later.
    write_file(work + "/locked/app.zip", Bytes(good.begin(), good.end()), 0666);
    chmod((work + "/locked").c_str(), 0555);
    const std::string join = "join the segments first (zip -s 0 IN.zip --out OUT.zip)";
    struct Case {
        const char *file;
        std::string reason;
        // The user to run the tool as; empty means the user who runs the tests. The locked
        // directory needs it under root, whom the permissions would not stop.
        std::optional<uid_t> user;
    };
    const Case cases[] = {
        {"text.zip", "not a ZIP file: it does not begin with a ZIP local file header", {}},
        {"nothing.zip", "not a ZIP file: it does not begin with a ZIP local file header", {}},
        {"empty.zip", "an empty ZIP archive: it has no entry to carry the marker", {}},
        {"stub.app",
         "17 bytes of other data (a script or a self-extracting stub, perhaps) stand before its first entry; "
         "marking would drop them (where they may go, zip -J FILE takes them out first)",
         {}},
        {"long-stub.zip",
         "70000 bytes of other data (a script or a self-extracting stub, perhaps) stand before its first entry; "
         "marking would drop them (where they may go, zip -J FILE takes them out first)",
         {}},
        {"split.z01", "the first segment of a split archive; " + join, {}},
        {"split.zip", "a later segment of a split archive; " + join, {}},
        {"truncated.zip", "damaged: it has no end-of-central-directory record (cut short, perhaps)", {}},
        {"off-by-one.zip", "damaged: its central directory is not where its end record says", {}},
        {"wrong-name.zip",
         "damaged: the local header of entry b.txt names it x.txt, and readers differ on which name it has (extract "
         "it and make it anew with molvane-archive create)",
         {}},
        {"encrypted-directory.zip", "its central directory is encrypted; marking cannot move the offsets in it", {}},
        {"offset-overflow.zip",
         "an entry would start past 4 GiB, which its directory record cannot hold without a ZIP64 block (rare); "
         "marking cannot move it",
         {}},
        {"crowded.zip", "the first entry's extra field would end after byte 65,535 with the marker", {}},
        {"crafted-name-65502.zip", "the first entry's extra field would end after byte 65,535 with the marker", {}},
        {"cut.zip", "damaged: the first entry's header runs past the end of the file", {}},
        {"directory.zip", "is a directory", {}},
        {"pipe", "not a regular file (a FIFO)", {}},
        {"missing.zip", "cannot open: No such file or directory", {}},
        {"locked/app.zip", "cannot create a file in " + work + "/locked: Permission denied",
         geteuid() == 0 ? std::optional<uid_t>(nobody) : std::nullopt},
    };
    // Taken after the whole setup, so that any name that appears or disappears during the refusals
    // shows up in the comparison after the loop.
    const std::vector<std::string> before = listing(work);
    for (const Case &c : cases) {
        const std::string path = work + "/" + c.file;
        // Content is compared for regular files alone. Reading the FIFO would wait for a writer,
        // and the missing file and the directory have no bytes to compare.
        const bool regular = S_ISREG(mode_of(path));
        const std::string checksum = regular ? fingerprint(path) : "";
        const Outcome outcome = tool_run({"mark", "work/" + std::string(c.file)}, {}, c.user);
        EXPECT_TRUE(outcome.exited_with(1)) << c.file << ": " << outcome.describe();
        EXPECT_EQ(outcome.err, "molvane-archive: work/" + std::string(c.file) + ": " + c.reason + "\n");
        EXPECT_EQ(outcome.out, "");
        if (regular) {
            EXPECT_EQ(fingerprint(path), checksum) << c.file;
        }
    }
    EXPECT_EQ(listing(work), before);
    EXPECT_EQ(listing(work + "/locked"), std::vector<std::string>{"app.zip"});
    // Makes the directory writable again so that it can be cleared away after the test.
    chmod((work + "/locked").c_str(), 0755);
}

// A name that comes to mean another file while the mark runs is refused:
// the file put there meanwhile stays, and nothing new is left.
TEST_F(ArchiveTool, RefusesANameThatChangedMeanwhile)
{
#if SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers' own interceptors would stand in the way of the fault shim";
#endif
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *replaced;  // the name another file is renamed over
        std::string err;
    };
    const Case cases[] = {
        {"in place",
         {"mark", "work/app.zip"},
         "app.zip",
         "molvane-archive: work/app.zip: changed while it was being marked\n"},
        {"an existing OUTPUT",
         {"mark", "-o", "work/out.app", "work/app.zip"},
         "out.app",
         "molvane-archive: work/app.zip: work/out.app changed while it was being marked\n"},
        {"a new OUTPUT",
         {"mark", "-o", "work/new.app", "work/app.zip"},
         "new.app",
         "molvane-archive: work/app.zip: work/new.app changed while it was being marked\n"},
    };
    for (const Case &c : cases) {
        // Each case runs twice: once with the new file kept without a name until it is finished,
        // and once under a temporary name, as on a file system that has no unnamed files. The
        // check for a changed name must hold in both.
        for (const char *naming : {"unnamed", "named"}) {
            // The files are made afresh in each round, because the last round renamed one of them
            // away and then emptied the directory.
            write_libzip_archive(work + "/app.zip");
            const std::string original = read_file(work + "/app.zip");
            write_file(work + "/out.app", text("old output"));
            write_file(work + "/other", text("put there meanwhile"));
            // At the first fsync, when the marked bytes have been written but are not yet in
            // place, the shim renames other over the name under test. The tool has looked at that
            // name by then and must notice that it now leads elsewhere.
            std::vector<std::string> env = {std::string("LD_PRELOAD=") + FAULT_SHIM, "FAULT_CALL=fsync", "FAULT_NTH=1",
                                            "FAULT_REPLACE=" + work + "/other:" + work + "/" + c.replaced};
            if (std::string(naming) == "named") {
                env.insert(env.end(), named_temporary.begin(), named_temporary.end());
            }
            const Outcome outcome = tool_run(c.args, env);
            EXPECT_TRUE(outcome.exited_with(1)) << c.name << ", " << naming << ": " << outcome.describe();
            EXPECT_EQ(outcome.err, c.err) << c.name << ", " << naming;
            EXPECT_EQ(read_file(work + "/" + c.replaced), "put there meanwhile") << c.name << ", " << naming;
            // The name other is gone in each case, as the shim has renamed it. Where it went to a
            // name that did not exist before, there are three names and not two.
            std::vector<std::string> expected = {"app.zip", "out.app"};
            if (std::string(c.replaced) == "new.app") {
                expected = {"app.zip", "new.app", "out.app"};
                EXPECT_EQ(read_file(work + "/app.zip"), original);
            }
            EXPECT_EQ(listing(work), expected) << c.name << ", " << naming;
            for (const std::string &name : listing(work)) {
                unlink((work + "/" + name).c_str());
            }
        }
    }
}

// Another user swaps the names in a directory of theirs while root marks a
// file there: whatever the timing, root's own file elsewhere stays byte for
// byte and root's, and the marks that do go through mark the file they read.
class SwappedNames : public ArchiveTool {
protected:
    void SetUp() override
    {
        // Has to run first, as the steps below use the directory that the base class provides.
        ArchiveTool::SetUp();
        if (geteuid() != 0 || !user_exists_here(nobody)) {
            // Skipping in SetUp keeps the test body from running, so the tests below can count on
            // being root.
            GTEST_SKIP() << "needs root, and a uid for nobody, to mark as root beside an unprivileged user";
        }
        make_directories(dir / "victim");
        write_file(dir / "victim/secret.txt", text("root's own configuration\n"), 0644);
        make_directories(dir / "att");
        write_libzip_archive(dir / "att/real.zip");
        unmarked = read_file(dir / "att/real.zip");
        // The change is recursive and takes in the directory att itself: the swapping user needs
        // to own it, or have write access, to rename the files in it.
        ASSERT_EQ(shell("chown -R 65534:65534 att").exited_with(0), true);
    }

    // Checks the three ways in which a misdirected write would show: another content, another
    // owner, or a new file beside the secret one. The last also covers a temporary file created in
    // the wrong directory.
    void expect_victim_untouched() const
    {
        EXPECT_EQ(read_file(dir / "victim/secret.txt"), "root's own configuration\n");
        struct stat status {};
        stat((dir / "victim/secret.txt").c_str(), &status);
        EXPECT_EQ(status.st_uid, 0U);
        EXPECT_EQ(listing(dir / "victim"), std::vector<std::string>{"secret.txt"});
    }

    NameSwapper swapper;
    std::string unmarked;
};

TEST_F(SwappedNames, MarkInPlaceReplacesOnlyTheFileItRead)
{
    // FILE is the archive itself or, swapped in, nobody's link (never
    // followed: another user's).
    make_symlink("../victim/secret.txt", dir / "att/other.zip");
    // With -h the owner of the link itself changes. Without it chown would follow the link and
    // give root's file to nobody, which is the very damage that the test looks for.
    ASSERT_EQ(shell("chown -h 65534:65534 att/other.zip").exited_with(0), true);
    swapper.start(dir / "att/real.zip", dir / "att/other.zip");
    int marked = 0;
    for (int attempt = 0; attempt < 300; ++attempt) {
        // A single attempt may well be refused, since the name can change at any moment, so the
        // statuses are counted and not required to be 0. The count has to end above 0, or refusals
        // alone would pass the test.
        marked += tool_run({"mark", dir / "att/real.zip"}).exited_with(0) ? 1 : 0;
    }
    // The swapping must end before the names are examined, because the checks below look at the
    // same name more than once.
    swapper.stop();
    expect_victim_untouched();
    EXPECT_GT(marked, 0) << "no mark went through: the race proved nothing";
    // The swaps may have stopped with either arrangement. If real.zip is a regular file now, it is
    // the archive; otherwise the link has that name and the archive is called other.zip.
    const std::string archive = S_ISREG(mode_of(dir / "att/real.zip")) ? "att/real.zip" : "att/other.zip";
    EXPECT_TRUE(runner_accepts(dir / archive));
    struct stat status {};
    // Uses lstat so that the owner of the file under this name is read, not that of something
    // behind a link. Although root did the marking, the archive must still belong to nobody.
    lstat((dir / archive).c_str(), &status);
    EXPECT_EQ(status.st_uid, nobody);
}

TEST_F(SwappedNames, MarkToAnOutputWritesOnlyWhereItLooked)
{
    // The input lies outside the directory with the changing names, so OUTPUT is the one name that
    // can come to mean something else.
    write_libzip_archive(dir / "input.zip");
    write_file(dir / "att/out.app", text("nobody's old output"));
    make_symlink("../victim/secret.txt", dir / "att/trap.app");
    ASSERT_EQ(shell("chown -h 65534:65534 att/out.app att/trap.app").exited_with(0), true);
    // From here on out.app is at one moment nobody's plain file and at the next a link to root's
    // file. Following that link would put the archive in place of root's own configuration.
    swapper.start(dir / "att/out.app", dir / "att/trap.app");
    int written = 0;
    for (int attempt = 0; attempt < 300; ++attempt) {
        written += tool_run({"mark", "-o", dir / "att/out.app", dir / "input.zip"}).exited_with(0) ? 1 : 0;
    }
    expect_victim_untouched();
    EXPECT_GT(written, 0) << "no mark went through: the race proved nothing";
}

// The bad file stands between two good ones, so the test shows both that the first mark is kept
// and that the loop goes on after a failure. The status is 1 although two of the three were
// marked.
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

// A rewrite that fails or is killed part-way leaves the original whole and
// nothing beside it: the new file has no name until it is complete and
// durable, and a named one (where the file system has no unnamed files) is
// removed on every signal that can be caught. Only SIGKILL between naming
// and renaming, or with a named temporary, leaves one, which says what it is.
TEST_F(ArchiveTool, KeepsTheOriginalUnderFaults)
{
#if SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers' own interceptors would stand in the way of the fault shim";
#endif
    // The archive is large enough to need many separate writes, so the faults at the 5th and the
    // 30th write strike in the middle of the copy.
    write_large_archive(work + "/big.zip");
    const std::string original = read_file(work + "/big.zip");
    const std::string shim = std::string("LD_PRELOAD=") + FAULT_SHIM;
    const std::string prefix = "molvane-archive: work/big.zip: ";
    struct Case {
        const char *name;
        std::vector<std::string> env;
        std::vector<std::string> args;
        std::string err;  // empty: killed by signal
        // With 0 the tool is expected to end by itself with status 1 and the message in err; any
        // other value is the signal that must have ended it.
        int signal_number;
        // Set for the cases in which SIGKILL strikes while the new file has its temporary name,
        // since a process cannot tidy up after that signal.
        bool leaves_temporary;
    };
    // qemu-user keeps the last real-time signals for itself: a guest that
    // raises them gets nothing.
    const int late_real_time = UNDER_EMULATOR != 0 ? SIGRTMIN + 5 : SIGRTMAX;
    const std::vector<std::string> in_place = {"mark", "work/big.zip"};
    const std::vector<std::string> to_copy = {"mark", "-o", "work/out.app", "work/big.zip"};
    // A fault names a call, which occurrence of it is struck, and the error or signal. The first
    // fsync is that of the new file, so a failure there leaves the old one in place. The rows
    // marked "named" have a temporary file in the directory from the start, which the tool must
    // remove when it gets a signal it can catch, and then still die by that signal, so that its
    // parent sees the true cause.
    const Case cases[] = {
        {"disk full at the first write", fault("write", 1, ENOSPC), in_place,
         prefix + "cannot write the marked archive: No space left on device\n", 0, false},
        {"write error part-way", fault("write", 5, EIO), in_place,
         prefix + "cannot write the marked archive: Input/output error\n", 0, false},
        {"write error part-way, copied through a buffer",
         fault("write", 30, EIO) + std::vector<std::string>{"FAULT_COPY_ERRNO=18"}, in_place,
         prefix + "cannot write the marked archive: Input/output error\n", 0, false},
        {"fsync fails", fault("fsync", 1, EIO), in_place,
         prefix + "cannot write the marked archive to disk: Input/output error\n", 0, false},
        {"naming fails", fault("link", 1, EIO), in_place, prefix + "cannot replace it: Input/output error\n", 0, false},
        {"rename fails", fault("rename", 1, EXDEV), in_place, prefix + "cannot replace it: Invalid cross-device link\n",
         0, false},
        {"naming fails for a copy", fault("link", 1, EIO), to_copy,
         prefix + "cannot put it in place: Input/output error\n", 0, false},
        {"rename fails for a named copy", fault("rename", 1, EIO) + named_temporary, to_copy,
         prefix + "cannot replace it: Input/output error\n", 0, false},
        {"SIGTERM part-way", kill_at("write", 5, SIGTERM), in_place, "", SIGTERM, false},
        {"SIGINT at the fsync", kill_at("fsync", 1, SIGINT), in_place, "", SIGINT, false},
        {"SIGKILL at the first write", kill_at("write", 1, SIGKILL), in_place, "", SIGKILL, false},
        {"SIGKILL part-way", kill_at("write", 5, SIGKILL), in_place, "", SIGKILL, false},
        {"SIGKILL at the fsync", kill_at("fsync", 1, SIGKILL), in_place, "", SIGKILL, false},
        {"SIGKILL at the naming", kill_at("link", 1, SIGKILL), in_place, "", SIGKILL, false},
        {"SIGKILL between naming and renaming", kill_at("rename", 1, SIGKILL), in_place, "", SIGKILL, true},
        {"SIGKILL at the naming of a copy", kill_at("link", 1, SIGKILL), to_copy, "", SIGKILL, false},
        {"named: SIGHUP part-way", kill_at("write", 5, SIGHUP) + named_temporary, in_place, "", SIGHUP, false},
        {"named: SIGINT part-way", kill_at("write", 5, SIGINT) + named_temporary, in_place, "", SIGINT, false},
        {"named: SIGQUIT part-way", kill_at("write", 5, SIGQUIT) + named_temporary, in_place, "", SIGQUIT, false},
        {"named: SIGTERM part-way", kill_at("write", 5, SIGTERM) + named_temporary, in_place, "", SIGTERM, false},
        {"named: SIGPIPE part-way", kill_at("write", 5, SIGPIPE) + named_temporary, in_place, "", SIGPIPE, false},
        {"named: SIGTERM at the rename", kill_at("rename", 1, SIGTERM) + named_temporary, in_place, "", SIGTERM, false},
        // Every other signal that ends a process and can be caught.
        {"named: SIGUSR1 at the fsync", kill_at("fsync", 1, SIGUSR1) + named_temporary, in_place, "", SIGUSR1, false},
        {"named: SIGUSR2 part-way", kill_at("write", 5, SIGUSR2) + named_temporary, in_place, "", SIGUSR2, false},
        {"named: SIGALRM at the fsync", kill_at("fsync", 1, SIGALRM) + named_temporary, in_place, "", SIGALRM, false},
        {"named: SIGXCPU part-way", kill_at("write", 5, SIGXCPU) + named_temporary, in_place, "", SIGXCPU, false},
        {"named: SIGVTALRM part-way", kill_at("write", 5, SIGVTALRM) + named_temporary, in_place, "", SIGVTALRM, false},
        {"named: SIGPROF at the rename", kill_at("rename", 1, SIGPROF) + named_temporary, in_place, "", SIGPROF, false},
        {"named: SIGPWR part-way", kill_at("write", 5, SIGPWR) + named_temporary, in_place, "", SIGPWR, false},
        {"named: SIGIO part-way", kill_at("write", 5, SIGIO) + named_temporary, in_place, "", SIGIO, false},
        {"named: a real-time signal at the fsync", kill_at("fsync", 1, SIGRTMIN + 3) + named_temporary, in_place, "",
         SIGRTMIN + 3, false},
        {"named: a late real-time signal part-way", kill_at("write", 5, late_real_time) + named_temporary, in_place, "",
         late_real_time, false},
        {"named: fsync fails", fault("fsync", 1, EIO) + named_temporary, in_place,
         prefix + "cannot write the marked archive to disk: Input/output error\n", 0, false},
        {"named: SIGKILL part-way", kill_at("write", 5, SIGKILL) + named_temporary, in_place, "", SIGKILL, true},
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
        // Compared inside EXPECT_TRUE and not with EXPECT_EQ, which would print the whole contents
        // of both large files on a failure. The same goes for the cases that write to a copy,
        // where the input must not change either.
        EXPECT_TRUE(read_file(work + "/big.zip") == original) << c.name << ": the original changed";
        std::vector<std::string> left = listing(work);
        if (c.leaves_temporary) {
            ASSERT_EQ(left.size(), 2U) << c.name;
            // rfind with position 0 can match at the start alone, so this asks whether the name
            // begins with the prefix. The temporary file is the first in the listing because a dot
            // sorts before a letter.
            EXPECT_EQ(left[0].rfind(".big.zip.molvane-archive-unfinished.", 0), 0U) << left[0];
            // Removed from disk and from the list, so that the check below is the same for all
            // cases and the next case starts with big.zip alone.
            unlink((work + "/" + left[0]).c_str());
            left.erase(left.begin());
        }
        EXPECT_EQ(left, std::vector<std::string>{"big.zip"}) << c.name;
    }

    // The directory's fsync comes after the rename: the file is marked by
    // then, and the failure to make that durable is still reported.
    const Outcome outcome = tool_run(in_place, fault("fsync", 2, EIO) + std::vector<std::string>{shim});
    EXPECT_TRUE(outcome.exited_with(1)) << outcome.describe();
    EXPECT_EQ(outcome.err, prefix + "replaced, but cannot make that durable: Input/output error\n");
    // The failure is reported with status 1, and yet the archive has been marked. A caller who
    // gets this message must not conclude that the old file is still there.
    EXPECT_TRUE(runner_accepts(work + "/big.zip"));
    EXPECT_EQ(listing(work), std::vector<std::string>{"big.zip"});
}

// A real kill -9 at several points of a large mark: the archive is as it
// was or marked whole. Only a kill in the few calls between naming the new
// file and taking the name may leave it under its temporary name, holding
// the original or the marked bytes whole.
TEST_F(ArchiveTool, KillNineLosesNothing)
{
    write_large_archive(dir / "big.zip");
    // An undisturbed run gives the bytes that a completed mark has to produce. The source and this
    // result lie outside work, which holds nothing but the file under test.
    ASSERT_TRUE(shell("\"$TOOL\" mark -o marked.zip big.zip").exited_with(0));
    const std::string original = read_file(dir / "big.zip");
    const std::string marked = read_file(dir / "marked.zip");
    // True if the file holds either of the two full contents. A file cut short or mixed from both
    // equals neither.
    const auto whole = [&](const std::string &name) {
        const std::string bytes = read_file(work + "/" + name);
        return bytes == original || bytes == marked;
    };
    // The delays run from no wait at all to 80 ms, so that on machines of different speed some
    // kills land before, during and after the rewrite. No assertion depends on which of these it
    // was.
    for (const char *delay : {"0", "0.002", "0.005", "0.01", "0.02", "0.04", "0.08"}) {
        ASSERT_TRUE(shell("cp big.zip work/big.zip").exited_with(0));
        // The mark may be over before the kill is sent, in which case kill has no process to find
        // and its message is discarded. Both statuses are therefore accepted: 0, and 137, which is
        // 128 + 9, the way a shell reports a child ended by SIGKILL.
        const Outcome killed =
            shell(std::string("\"$TOOL\" mark work/big.zip & sleep ") + delay + "; kill -9 $! 2>/dev/null; wait");
        EXPECT_TRUE(killed.exited_with(0) || killed.exited_with(137)) << killed.describe();
        std::vector<std::string> left = listing(work);
        // Unlike the cases with a fixed fault, a leftover is allowed here but not required, since
        // the moment of the kill is a matter of chance. If there is one, it must hold a full
        // archive.
        if (left.size() == 2 && left[0].rfind(".big.zip.molvane-archive-unfinished.", 0) == 0) {
            EXPECT_TRUE(whole(left[0])) << "killed after " << delay << " s: " << left[0] << " is neither";
            unlink((work + "/" + left[0]).c_str());
            left.erase(left.begin());
        }
        EXPECT_EQ(left, std::vector<std::string>{"big.zip"}) << "killed after " << delay << " s";
        EXPECT_TRUE(whole("big.zip")) << "killed after " << delay << " s";
    }
}

// The result is read back before it may replace anything: a write that
// went wrong anywhere, one byte inverted at a time, is refused.
TEST_F(ArchiveTool, RefusesAResultThatFailsVerification)
{
#if SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers' own interceptors would stand in the way of the fault shim";
#endif
    write_libzip_archive(work + "/app.zip");
    const std::string original = read_file(work + "/app.zip");
    const std::size_t marker_at = 30 + 12;  // "deflated.txt", no extra field
    // The offsets in the table assume that this entry comes first and that its 12-byte name ends
    // at byte 42, where the marker is inserted. If the helper wrote something else, the test
    // should stop here and not invert the wrong bytes.
    ASSERT_EQ(original.substr(30, 12), "deflated.txt");
    const std::size_t central = original.find("PK\x01\x02");
    const std::size_t second_record = original.find("PK\x01\x02", central + 1);
    // Searched from the back, since the end record is the last structure in the file.
    const std::size_t end_record = original.rfind("PK\x05\x06");
    // The second write begins with the byte that stood at marker_at in the unmarked file, so a
    // byte at offset x there is found at x - marker_at in that write. With a directory at 200, for
    // instance, tail would be 200 - 42 = 158.
    const std::size_t tail = central - marker_at;  // where the directory stands in the second write
    // Two checks run one after the other. The runner's own comes first and catches a broken
    // signature or marker; damage that the runner would not notice is left to the comparison with
    // the exact edit.
    const std::string runner_refuses = "the marked archive does not pass the runner's check";
    const std::string differs = "the marked archive differs from the exact edit of the original";
    struct Case {
        const char *name;
        int write;           // which write (1: the first header, 2: every later byte, through the buffer)
        std::size_t offset;  // of the byte inverted in it
        std::string reason;
    };
    // The first write holds the header, the name and the marker. For the directory, the offsets
    // added to tail are the positions of the fields in a central record, such as 16 for the CRC
    // and 42 for the offset of the local header. The last two rows add positions in the end
    // record: 16 for the directory's offset and 20 for the length of the comment.
    const Case cases[] = {
        {"signature", 1, 0, runner_refuses},
        {"marker", 1, marker_at, runner_refuses},
        {"first header's name", 1, 30, differs},
        {"first header's time", 1, 10, differs},
        {"entry data after the marker", 2, 0, differs},
        {"flags in the central directory", 2, tail + 8, differs},
        {"method in the central directory", 2, tail + 10, differs},
        {"time in the central directory", 2, tail + 12, differs},
        {"date in the central directory", 2, tail + 14, differs},
        {"CRC in the central directory", 2, tail + 16, differs},
        {"compressed size in the central directory", 2, tail + 20, differs},
        {"size in the central directory", 2, tail + 24, differs},
        {"attributes in the central directory", 2, tail + 38, differs},
        {"name in the central directory", 2, tail + 46, differs},
        {"a moved offset", 2, tail + second_record - central + 42, differs},
        {"the end record's directory offset", 2, tail + end_record - central + 16, differs},
        {"the archive comment's length", 2, tail + end_record - central + 20, differs},
    };
    for (const Case &c : cases) {
        const Outcome outcome =
            tool_run({"mark", "work/app.zip"},
                     {std::string("LD_PRELOAD=") + FAULT_SHIM, "FAULT_CALL=write", "FAULT_COPY_ERRNO=18",
                      "FAULT_NTH=" + std::to_string(c.write), "FAULT_CORRUPT=" + std::to_string(c.offset)});
        EXPECT_TRUE(outcome.exited_with(1)) << c.name << ": " << outcome.describe();
        // The name given is that of the input, and the rejected result is gone: the listing below
        // shows neither a named temporary file nor an output.
        EXPECT_EQ(outcome.err, "molvane-archive: work/app.zip: " + c.reason + "\n") << c.name;
        EXPECT_TRUE(read_file(work + "/app.zip") == original) << c.name;
        EXPECT_EQ(listing(work), std::vector<std::string>{"app.zip"}) << c.name;
    }
}

// Far past the insertion, every later local header is compared too.
TEST_F(ArchiveTool, RefusesALaterLocalHeaderThatChanged)
{
#if SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers' own interceptors would stand in the way of the fault shim";
#endif
    write_large_archive(work + "/big.zip");
    const std::string original = read_file(work + "/big.zip");
    const std::size_t marker_at = 30 + 5;  // "part0", no extra field
    // A name begins 30 bytes after the start of its local header. The first match is the one in
    // the local header, as the central directory repeats the names later in the file, and the
    // ASSERT confirms it by the signature.
    const std::size_t second = original.find("part1") - 30;
    ASSERT_EQ(original.substr(second, 4), "PK\x03\x04");
    // Its extra field's length, as written: after the header, the copy
    // writes up to each MiB of the new file in turn.
    const std::size_t written_at = second + 28 + 4;
    // Write 2 starts at byte 39, after the header, the 5-byte name and the marker, and ends at the
    // first MiB; each later one starts on a MiB boundary. A byte at 1,000 is thus number 961 of
    // write 2. One at 2,500,000 is number 402,848 of write 4, since 2 + 2,500,000 / 1,048,576 is 4
    // in whole numbers.
    const std::size_t into_write = written_at % (1U << 20U) - (written_at < (1U << 20U) ? marker_at + 4 : 0);
    const Outcome outcome = tool_run(
        {"mark", "work/big.zip"},
        {std::string("LD_PRELOAD=") + FAULT_SHIM, "FAULT_CALL=write", "FAULT_COPY_ERRNO=18",
         "FAULT_NTH=" + std::to_string(2 + written_at / (1U << 20U)), "FAULT_CORRUPT=" + std::to_string(into_write)});
    EXPECT_TRUE(outcome.exited_with(1)) << outcome.describe();
    // The entry's data and the directory are intact here and the runner reads no further than the
    // first header, so the comparison of the later local headers is what must catch this.
    EXPECT_EQ(outcome.err,
              "molvane-archive: work/big.zip: the marked archive differs from the exact edit of the original\n");
    EXPECT_TRUE(read_file(work + "/big.zip") == original);
    EXPECT_EQ(listing(work), std::vector<std::string>{"big.zip"});
}

// A file-size limit: write fails with EFBIG instead of SIGXFSZ ending the
// process, for the marked archive and for a plain copy.
TEST_F(ArchiveTool, KeepsTheOriginalUnderAFileSizeLimit)
{
    write_large_archive(work + "/big.zip");
    write_large_archive(work + "/marked.app");
    // This file is marked before any limit applies. With -o the tool then has nothing to insert
    // and makes a plain copy, which is the second of the two ways of writing that are tested.
    ASSERT_TRUE(tool_run({"mark", "work/marked.app"}).exited_with(0));
    const std::string big = read_file(work + "/big.zip");
    // The limit is set in the shell that becomes the tool, so it does not affect the test process.
    // It counts blocks, not bytes, and lies below the size of the large archive, so the write is
    // bound to run into it.
    const Outcome in_place = shell("ulimit -f 20000; exec \"$TOOL\" mark work/big.zip");
    EXPECT_TRUE(in_place.exited_with(1)) << in_place.describe();
    EXPECT_EQ(in_place.err, "molvane-archive: work/big.zip: cannot write the marked archive: File too large\n");
    const Outcome copy = shell("ulimit -f 20000; exec \"$TOOL\" mark -o work/out.app work/marked.app");
    EXPECT_TRUE(copy.exited_with(1)) << copy.describe();
    EXPECT_EQ(copy.err, "molvane-archive: work/marked.app: cannot write the marked archive: File too large\n");
    EXPECT_TRUE(read_file(work + "/big.zip") == big);
    // No out.app may have appeared: a copy that could not be finished must not be visible under
    // the name that was asked for.
    EXPECT_EQ(listing(work), (std::vector<std::string>{"big.zip", "marked.app"}));
}

}  // namespace
