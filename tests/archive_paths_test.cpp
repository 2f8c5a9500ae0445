// Where the archive tool reads and writes when others can write there too:
// which symbolic links it follows (the one walk of each path), what it
// keeps of the file it replaces (owner, mode, ACLs, attributes), that it
// replaces only the file it read, never opens what is not a regular file,
// leaves nothing behind, and shows every name as one line of plain text.
// One-shot cases are rows of tables run through the shell; the races have
// `nobody` exchange names in a loop while root marks.
#include "archive_tool_fixture.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <pwd.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zip.h>

using namespace test_support;

namespace {

// Whether the tool runs under qemu-user (a cross build's tests), where it is
// far slower than a native process racing it.
constexpr bool emulated = UNDER_EMULATOR != 0;
// What check reports for the seed archive before it is marked. It ends in "; " because the rows
// append the advice to it, for instance the command that adds a block, and the joined text has to
// match the tool's line byte for byte.
const std::string empty_extra = "the first entry's extra field is empty and has no marker block; ";

// An archive unlike the libzip one: one entry, "other-entry".
void write_other_archive(const std::string &path)
{
    int error = 0;
    zip_t *archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    // A failed assertion returns from this helper alone: the test is recorded as failed, but the
    // set-up that called the helper goes on with its next statement.
    ASSERT_NE(archive, nullptr);
    // The source borrows this buffer instead of copying it, and zip_close reads it, so it must
    // outlive the whole function body up to there; static storage does. The length given is sizeof
    // data - 1, which leaves the terminating NUL out of the entry.
    static const char data[] = "another archive's data";
    zip_source_t *source = zip_source_buffer(archive, data, sizeof data - 1, 0);
    ASSERT_GE(zip_file_add(archive, "other-entry", source, 0), 0);
    // libzip writes the archive at the close, so the file is complete on disk once this succeeds.
    // Its status therefore covers writing the entry as well.
    ASSERT_EQ(zip_close(archive), 0);
}

// Gives the name the tool is expected to print for a uid. A uid without a passwd entry yields text
// such as "uid 1234" instead of an error, so a row can still be compared in a container whose
// caller has no name.
std::string user_name(uid_t uid)
{
    passwd entry{};
    passwd *found = nullptr;
    std::vector<char> buffer(16384);
    // getpwuid_r returns 0 also when there is no such user and then leaves found null, so both
    // have to be tested. The name it finds points into buffer, which is why it is copied into a
    // string before returning.
    const bool known = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
    return known ? std::string(found->pw_name) : "uid " + std::to_string(uid);
}

// Replaces from left to right in place. The pattern must not be empty: an empty string is found at
// every position, and the loop would not end.
void replace_all(std::string &text, const std::string &from, const std::string &to)
{
    // The search goes on behind the text just put in, so a replacement that itself contains the
    // pattern is not expanded again.
    for (std::string::size_type at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// One case: a directory of its own, made by `setup`; `command` runs the
// tool ("$TOOL", or "$NTOOL" for another user) there; what it prints and
// its status are compared exactly ("<dir>" in them: the case's directory,
// "<user>" the caller's name, "<long>" a name of 240 characters); `after`
// must succeed, and `cleanup` runs last.
struct Row {
    // Shown when the row fails or is not run; it has no part in how the row runs.
    const char *name;
    const char *needs;  // words: root, shim, native, setfacl, setfattr, setcap, chattr, userns, chroot, setpriv,
                        // mknod
    std::string setup;
    // Handed to a single sh, so one row can chain several runs of the tool: after ";" the next one
    // runs even if the last was refused, after "&&" it does not.
    std::string command;
    // The status of the whole script. For runs joined by ";" that is the last one's, so a refusal
    // of an earlier run shows only in err: a row may expect status 0 and two error lines together.
    int status;
    std::string out;
    std::string err;
    // Runs even when the status or output did not match, so that one failing row shows everything
    // that went wrong. Empty means that there is nothing more to look at.
    std::string after;
    // Its outcome is ignored and its placeholders are not filled in, so it has to be plain shell.
    // The append-only row depends on it: nothing can be removed from that directory until the flag
    // is taken away again.
    std::string cleanup;
};

// Shell helpers for the rows: `only NAME...` (the directory holds exactly
// these, in byte order) and `unmarked FILE` (FILE is the seed archive
// marked exactly).
const std::string prelude = "only() { test \"$(ls -A | tr '\\n' ' ')\" = \"$* \"; }\n"
                            "unmarked() { python3 \"$UNMARK\" \"$1\" \"$SEED\"; }\n";

// Runs tables of rows. For each row run_rows picks a fresh numbered directory, asks missing()
// whether the machine can run it, and then passes setup, command, after and cleanup in that order
// to in_directory(), which starts a shell there. The two archives are made once per test and reach
// the scripts as $SEED and $OTHER; rows must copy or read them but not change them, since later
// rows compare against the same files.
class ArchivePaths : public ArchiveTool {
protected:
    // The base class is set up first; the two archives and the parent of the row directories are
    // then made below the test's own directory.
    void SetUp() override
    {
        ArchiveTool::SetUp();
        write_libzip_archive(seed);
        write_other_archive(other);
        make_directories(rows);
    }

    // Runs a script with sh in the given directory and returns its status and output. The prelude
    // goes in front of the script, so the functions only and unmarked are defined in every script,
    // the probes and clean-ups included.
    Outcome in_directory(const std::string &where, const std::string &script) const
    {
        Launch launch;
        launch.program = "/bin/sh";
        launch.argv = {"sh", "-c", prelude + script};
        // The rows reach the tool, the archives and the helpers through these variables. $CHROOT
        // has to stay unquoted in a script: for a caller who is not root it holds the words
        // "unshare -r chroot", which the shell must split into a command and its arguments.
        launch.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                      "TOOL=" + tool,
                      "NTOOL=" + reachable_tool,
                      std::string("SHIM=") + FAULT_SHIM,
                      std::string("UNMARK=") + ZIP_UNMARK,
                      "SEED=" + seed,
                      "OTHER=" + other,
                      "CHROOT=" + std::string(geteuid() == 0 ? "chroot" : "unshare -r chroot")};
        launch.cwd = where;
        return run(launch);
    }

    // The probes run in the test's directory and not in a row's own, which does not exist yet when
    // they are needed. The rows live below it, so an answer about ACLs, attributes or flags is
    // about the file system that the rows will use.
    bool works(const std::string &script) const { return in_directory(dir.path(), script).exited_with(0); }

    // Why a row cannot run here, or empty.
    std::string missing(const std::string &needs) const
    {
        // The needs are words separated by spaces, tried from left to right; the first that cannot
        // be met gives the reason. With no words the loop does not run and the row is run
        // everywhere.
        std::istringstream words(needs);
        for (std::string word; words >> word;) {
            std::string reason = missing_one(word);
            if (!reason.empty()) {
                return reason;
            }
        }
        return {};
    }

    // First come the needs that are settled by who runs the test and how it was built, then those
    // that only a trial can settle. The answer is not kept, so a probe runs again for each row
    // that names it.
    std::string missing_one(const std::string &need) const
    {
        // Being uid 0 is not enough: in a user namespace the uid of nobody may not be mapped, and
        // a chown to it would then fail in the middle of a row's setup.
        const bool root = geteuid() == 0 && user_exists_here(nobody);
        // For setcap, chattr and setpriv this is only the first half: as root they go on to their
        // probes below, while "root" has no probe and is then met.
        if ((need == "root" || need == "setcap" || need == "chattr" || need == "setpriv") && !root) {
            return "needs root, and a uid for nobody";
        }
        if (need == "shim" && SANITIZED_BUILD) {
            return "the sanitizers' own interceptors would stand in the way of the fault shim";
        }
        if (need == "native" && UNDER_EMULATOR) {
            return "qemu-user keeps the C library's own signals (32 and 33) for itself";
        }
        if (need == "chroot" && SANITIZED_BUILD) {
            return "the sanitizers need /proc, which the private root has not";
        }
        // Each probe does on a small scale what its rows will do, because a tool can be installed
        // and still be refused by the file system or the kernel. Those that create a file or
        // directory keep the status in s before removing it and exit with s; otherwise the rm
        // would decide the result.
        const struct Probe {
            const char *need;
            const char *script;
            const char *reason;
        } probes[] = {
            {"setfacl", "touch probe && setfacl -m u:65534:r probe; s=$?; rm -f probe; exit $s",
             "setfacl is missing, or this file system has no ACLs"},
            {"setfattr", "touch probe && setfattr -n user.probe -v 1 probe; s=$?; rm -f probe; exit $s",
             "setfattr is missing, or this file system has no user attributes"},
            {"setcap", "touch probe && setcap cap_net_raw+ep probe; s=$?; rm -f probe; exit $s",
             "setcap is missing, or this file system has no file capabilities"},
            {"chattr", "mkdir probe.d && chattr +a probe.d && chattr -a probe.d; s=$?; rmdir probe.d; exit $s",
             "chattr is missing, or this file system has no append-only flag"},
            {"userns", "unshare -U --map-root-user true", "no user namespaces here (unshare -U fails)"},
            {"mknod", "mknod probe c 1 3; s=$?; rm -f probe; exit $s",
             "mknod cannot make a device here (root of a user namespace, perhaps)"},
            {"chroot", "$CHROOT / true", "chroot cannot be used here"},
            {"setpriv", "setpriv --reuid=65534 --regid=65534 --groups=100 true", "setpriv is missing"},
        };
        for (const Probe &probe : probes) {
            // The name is compared first, so that only the probe for this need is run and not the
            // whole table.
            if (need == probe.need && !works(probe.script)) {
                return probe.reason;
            }
        }
        // A word that matches nothing above counts as met. This is how "shim" passes in a build
        // without sanitizers, and also why a new kind of need has to be added here: its name alone
        // in a row would not hold the row back.
        return {};
    }

    // Works on its own copy of the text, so a table row stays as written. The setup and command
    // need this as much as the expected output: left in a script, "<long>" would be read by the
    // shell as a redirection.
    std::string expand(std::string text, const std::string &where) const
    {
        replace_all(text, "<dir>", where);
        replace_all(text, "<user>", user_name(geteuid()));
        replace_all(text, "<long>", long_name);
        return text;
    }

    // Carries out the rows in order. Only a failed setup ends the table, since what follows it
    // would mean nothing; mismatches after that are recorded and the next row still runs. That
    // early end leaves this function alone, so a test that runs two tables goes on to the second.
    void run_rows(const std::vector<Row> &table)
    {
        for (const Row &row : table) {
            // A directory of its own for every row, whichever table it is in.
            const std::string where = rows + "/" + std::to_string(++rows_run_);
            const std::string skip = missing(row.needs);
            // A row that cannot run is printed with its reason and does not fail the test. Its
            // directory number has been used up by then, so numbers follow the position in the
            // tables and are the same on each machine.
            if (!skip.empty()) {
                std::cout << "row not run here: \"" << row.name << "\": " << skip << "\n";
                continue;
            }
            make_directories(where);
            const Outcome made = in_directory(where, expand(row.setup, where));
            // The setup has to succeed as a whole, which is why its steps are joined by "&&": a
            // step that failed before a ";" would go unseen here.
            ASSERT_TRUE(made.exited_with(0)) << row.name << ": setup: " << made.describe();
            const Outcome outcome = in_directory(where, expand(row.command, where));
            EXPECT_TRUE(outcome.exited_with(row.status)) << row.name << ": " << outcome.describe();
            // The output is compared as a whole and not searched for a phrase, so an extra warning
            // or a second line for one file makes the row fail.
            EXPECT_EQ(outcome.out, expand(row.out, where)) << row.name;
            EXPECT_EQ(outcome.err, expand(row.err, where)) << row.name;
            if (!row.after.empty()) {
                const Outcome after = in_directory(where, expand(row.after, where));
                EXPECT_TRUE(after.exited_with(0))
                    << row.name << ": what should hold afterwards does not: " << after.describe();
            }
            if (!row.cleanup.empty()) {
                // Reached even when the expectations above failed, as they do not return.
                in_directory(where, row.cleanup);
            }
        }
    }

    // These paths can be built from dir while the object is constructed, because the base class is
    // initialised before the members here. The files themselves are made in SetUp.
    std::string seed = dir / "seed.zip";
    std::string other = dir / "other.zip";
    std::string rows = dir / "rows";
    // 236 + 4 = 240 characters, a legal name by itself. The temporary name seen in other rows adds
    // a leading dot, 28 characters of fixed text and 6 random ones: 1 + 240 + 28 + 6 = 275, more
    // than the 255 that Linux file systems usually allow, so the tool has to shorten it.
    std::string long_name = std::string(236, 'n') + ".zip";
    // Raised before each use and shared by the tables of one test, so two tables run one after the
    // other cannot meet in the same directory. GoogleTest makes a new fixture object per test, and
    // the count starts at 0 again.
    int rows_run_ = 0;
};

// The end of the message for a link that is not followed. It leaves "<dir>" in place for run_rows
// to fill in: refused_link("out.app", "nobody, another user") becomes the case directory,
// "/out.app is a symbolic link owned by nobody, another user" and the advice to name its target.
std::string refused_link(const std::string &link, const std::string &how)
{
    return "<dir>/" + link + " is a symbolic link owned by " + how + "; name its target instead";
}

// Which links are followed, deterministically (the races below rely on
// these refusals).
std::vector<Row> link_rows()
{
    // Refusal depends on who could have placed the link: its owner is another user, its directory
    // belongs to another user or can be written by others (sticky or not), or the link has a
    // second name. "ln -P" makes that second name for the link itself, not for its target. The
    // caller's own links in its own directories are followed and stay links. A dangling chain at
    // OUTPUT is not followed to its end: out.app becomes the file, while l2 and the directory
    // other/ stay as they were.
    return {
        {"1: on OUTPUT's way, another user's link to a directory", "root",
         "mkdir shared victim && ln -s ../victim shared/out && chown -h 65534 shared/out && chown 65534 shared && "
         "cp \"$SEED\" a.zip",
         "\"$TOOL\" mark -o shared/out/app a.zip", 1, "",
         "molvane-archive: a.zip: cannot write shared/out/app: " + refused_link("shared/out", "nobody, another user") +
             "\n",
         "only a.zip shared victim && test -z \"$(ls -A victim)\"", ""},
        {"2: OUTPUT a symbolic link with two names", "",
         "mkdir alt && printf prog > alt/prog && ln -s prog alt/link && ln -P alt/link out.app && cp \"$SEED\" a.zip",
         "\"$TOOL\" mark -o out.app a.zip", 1, "",
         "molvane-archive: a.zip: cannot write out.app: " +
             refused_link("out.app", "<user> with 2 names, one of which another user may have made") + "\n",
         "test \"$(cat alt/prog)\" = prog && test -L out.app && cmp a.zip \"$SEED\" && only a.zip alt out.app", ""},
        {"5: FILE another user's link in a sticky directory", "root",
         "mkdir -m 1777 sticky && cp \"$SEED\" real.zip && ln -s ../real.zip sticky/app.zip && "
         "chown -h 65534 sticky/app.zip",
         "\"$TOOL\" mark sticky/app.zip", 1, "",
         "molvane-archive: sticky/app.zip: " + refused_link("sticky/app.zip", "nobody, another user") + "\n",
         "cmp real.zip \"$SEED\"", ""},
        {"5: the caller's own link, in a directory that others may write", "",
         "mkdir -m 1777 sticky && cp \"$SEED\" real.zip && ln -s ../real.zip sticky/app.zip",
         "\"$TOOL\" check sticky/app.zip; \"$TOOL\" mark sticky/app.zip", 1,
         "sticky/app.zip: not an application archive: " +
             refused_link("sticky/app.zip", "<user>, in a directory that other users may write") + "\n",
         "molvane-archive: sticky/app.zip: " +
             refused_link("sticky/app.zip", "<user>, in a directory that other users may write") + "\n",
         "cmp real.zip \"$SEED\"", ""},
        {"5: root's link in another user's directory", "root",
         "mkdir theirs && cp \"$SEED\" real.zip && ln -s ../real.zip theirs/app.zip && chown 65534 theirs",
         "\"$TOOL\" mark theirs/app.zip", 1, "",
         "molvane-archive: theirs/app.zip: " + refused_link("theirs/app.zip", "root, in a directory owned by nobody") +
             "\n",
         "cmp real.zip \"$SEED\"", ""},
        {"another user's link at OUTPUT", "root",
         "mkdir victim && printf secret > victim/s && ln -s victim/s out.app && chown -h 65534 out.app && "
         "cp \"$SEED\" a.zip",
         "\"$TOOL\" mark -o out.app a.zip", 1, "",
         "molvane-archive: a.zip: cannot write out.app: " + refused_link("out.app", "nobody, another user") + "\n",
         "test \"$(cat victim/s)\" = secret && test -L out.app", ""},
        {"5: root's link in a directory that a group other than the caller's may write", "root",
         "mkdir -m 775 theirs && chgrp 65534 theirs && chmod 775 theirs && cp \"$SEED\" real.zip && "
         "ln -s ../real.zip theirs/app.zip",
         "\"$TOOL\" mark theirs/app.zip", 1, "",
         "molvane-archive: theirs/app.zip: " +
             refused_link("theirs/app.zip", "root, in a directory that other users may write") + "\n",
         "cmp real.zip \"$SEED\"", ""},
        {"a link on the way whose target ends in /", "",
         "mkdir -p in/deep && cp \"$SEED\" in/deep/a.zip && ln -s in/deep/ via",
         "\"$TOOL\" mark via/a.zip && \"$TOOL\" check via/a.zip", 0, "via/a.zip: application archive\n", "",
         "unmarked in/deep/a.zip && test -L via", ""},
        {"a chain of links dangling at OUTPUT: the name given becomes the file", "",
         "mkdir other && ln -s other/missing.app l2 && ln -s l2 out.app && cp \"$SEED\" a.zip",
         "\"$TOOL\" mark -o out.app a.zip", 0, "", "",
         "test ! -L out.app && unmarked out.app && test \"$(readlink l2)\" = other/missing.app && "
         "test -z \"$(ls -A other)\" && only a.zip l2 other out.app",
         ""},
        {"a loop of links: given up after 40", "", "ln -s loop loop && ln -s b a && ln -s a b",
         "\"$TOOL\" mark loop; \"$TOOL\" mark -o a/x.app loop", 1, "",
         "molvane-archive: loop: cannot open: Too many levels of symbolic links\n"
         "molvane-archive: loop: cannot open: Too many levels of symbolic links\n",
         "only a b loop", ""},
        {"links of the caller's own, in its own directories, are followed", "",
         "mkdir -p in/deep out && cp \"$SEED\" in/deep/a.zip && ln -s in/deep via && ln -s ../via/a.zip out/a.zip && "
         "printf old > out/old.app && ln -s old.app out/new.app",
         "\"$TOOL\" mark -o out/new.app out/a.zip && \"$TOOL\" mark out/a.zip && \"$TOOL\" check via/a.zip out/old.app",
         0, "via/a.zip: application archive\nout/old.app: application archive\n", "",
         "unmarked in/deep/a.zip && cmp in/deep/a.zip out/old.app && test -L out/new.app && test -L out/a.zip", ""},
    };
}

// A directory's access ACL counts among who may write it.
std::vector<Row> acl_rows()
{
    // The ids are the caller's own plus 1, so the entry is sure to name somebody else whoever runs
    // the test. The last row shows that the effective right counts, not the entry: u:ID:rwx under
    // the mask r-x comes to r-x, so nobody else can write and the link is followed.
    return {
        {"a directory whose ACL lets another user write: its links are not followed", "setfacl",
         "mkdir d && cp \"$SEED\" real.zip && cp \"$SEED\" a.zip && ln -s ../real.zip d/app.zip && "
         "setfacl -m u:$(($(id -u) + 1)):rwx d",
         "\"$TOOL\" mark d/app.zip; \"$TOOL\" mark -o d/app.zip a.zip", 1, "",
         "molvane-archive: d/app.zip: " +
             refused_link("d/app.zip", "<user>, in a directory that other users may write") + "\n" +
             "molvane-archive: a.zip: cannot write d/app.zip: " +
             refused_link("d/app.zip", "<user>, in a directory that other users may write") + "\n",
         "cmp real.zip \"$SEED\"", ""},
        {"... nor where it lets another group write", "setfacl",
         "mkdir d && cp \"$SEED\" real.zip && ln -s ../real.zip d/app.zip && setfacl -m g:$(($(id -g) + 1)):rwx d",
         "\"$TOOL\" mark d/app.zip", 1, "",
         "molvane-archive: d/app.zip: " +
             refused_link("d/app.zip", "<user>, in a directory that other users may write") + "\n",
         "cmp real.zip \"$SEED\"", ""},
        {"an ACL whose mask takes the write away: its links are followed", "setfacl",
         "mkdir d && cp \"$SEED\" real.zip && ln -s ../real.zip d/app.zip && setfacl -m u:$(($(id -u) + 1)):rwx,m::r-x "
         "d",
         "\"$TOOL\" mark d/app.zip", 0, "", "", "unmarked real.zip", ""},
    };
}

// What an in-place mark keeps, and what it drops where it cannot keep it.
std::vector<Row> protection_rows()
{
    // With an ACL, the group digit shown by stat is the mask: g::--- under m::rw- still reads 660,
    // so copying the mode alone would give the group access it was denied. The set-ID rows chown
    // first and chmod after, because a change of owner can clear those bits. Where the owner is
    // lost the bits must go, 6755 to 755, or the program would run with another user's rights. In
    // the last row uid 65534, a member of group 100, may give the file that group but not uid 0,
    // hence "65534 100 664".
    return {
        {"6: in place, an ACL that denies the group (shown as 0660)", "setfacl",
         "cp \"$SEED\" a.zip && chmod 660 a.zip && setfacl -m u:65534:r--,g::---,m::rw- a.zip && "
         "getfacl -cp a.zip > acl.before",
         "\"$TOOL\" mark a.zip", 0, "", "",
         "getfacl -cp a.zip | cmp - acl.before && test \"$(stat -c %a a.zip)\" = 660 && unmarked a.zip", ""},
        {"6: in place, no ACL inherited where the original had none", "setfacl",
         "mkdir d && cp \"$SEED\" d/a.zip && chmod 600 d/a.zip && setfacl -d -m u:65534:rw- d",
         "\"$TOOL\" mark d/a.zip", 0, "", "",
         "! getfacl -cnp d/a.zip | grep -q 65534 && test \"$(stat -c %a d/a.zip)\" = 600 && unmarked d/a.zip", ""},
        {"7: in place, user.* and security.capability attributes", "setfattr setcap",
         "cp \"$SEED\" a.zip && chmod 755 a.zip && setfattr -n user.origin -v build-42 a.zip && "
         "setcap cap_net_raw+ep a.zip && getfattr -d -m - -e hex a.zip > attributes.before",
         "\"$TOOL\" mark a.zip", 0, "", "",
         "getfattr -d -m - -e hex a.zip | cmp - attributes.before && grep -q capability attributes.before && "
         "unmarked a.zip",
         ""},
        {"7: an attribute that cannot be set: refused, the original kept", "setfattr shim",
         "cp \"$SEED\" a.zip && setfattr -n user.origin -v build-42 a.zip",
         "LD_PRELOAD=\"$SHIM\" FAULT_CALL=fsetxattr FAULT_NTH=1 FAULT_ERRNO=1 \"$TOOL\" mark a.zip", 1, "",
         "molvane-archive: a.zip: cannot keep its extended attribute user.origin: Operation not permitted\n",
         "cmp a.zip \"$SEED\" && only a.zip && test \"$(getfattr --only-values -n user.origin a.zip)\" = build-42", ""},
        {"8: the owner cannot be kept (fchown fails): the set-ID bits go", "shim",
         "cp \"$SEED\" a.zip && if [ \"$(id -u)\" = 0 ]; then chown 65534:65534 a.zip; fi && chmod 6755 a.zip",
         "LD_PRELOAD=\"$SHIM\" FAULT_CALL=fchown FAULT_NTH=1 FAULT_ERRNO=1 \"$TOOL\" mark a.zip", 0, "", "",
         "test \"$(stat -c %a a.zip)\" = 755 && unmarked a.zip", ""},
        {"8: in a user namespace that does not map the owner", "root userns",
         "cp \"$SEED\" a.zip && chown 65534:65534 a.zip && chmod 6755 a.zip",
         "unshare -U --map-root-user \"$TOOL\" mark a.zip", 0, "", "",
         "test \"$(stat -c '%a %u' a.zip)\" = '755 0' && unmarked a.zip", ""},
        {"the group kept where only the group can be set", "root setpriv",
         "chmod 777 . && cp \"$SEED\" a.zip && chown 0:100 a.zip && chmod 664 a.zip",
         "setpriv --reuid=65534 --regid=65534 --groups=100 \"$NTOOL\" mark a.zip", 0, "", "",
         "test \"$(stat -c '%u %g %a' a.zip)\" = '65534 100 664' && unmarked a.zip", ""},
    };
}

// The one-shot cases besides: special files, a /proc link to a deleted
// archive, append-only directories, memory running out.
std::vector<Row> one_shot_rows()
{
    // Ends with an open parenthesis: each use adds the kind of file, ")" and the line end.
    const std::string not_regular = ": not an application archive: not a regular file (a ";
    // Descriptor 3 keeps the deleted archive alive, and its link in /proc then reads as the old
    // path plus " (deleted)". A file of that very name is planted beside it, so a tool that
    // trusted the link's text would mark the wrong archive. Two rows use export, which sets the
    // shim for all later runs in the script, unlike a prefix to one command. In the memory row
    // b.zip is marked and the status is still 1: one failed file is enough.
    return {
        {"12: an append-only directory: refused before anything is written", "root chattr shim",
         "mkdir ao && cp \"$SEED\" ao/a.zip && chattr +a ao",
         "\"$TOOL\" mark ao/a.zip; LD_PRELOAD=\"$SHIM\" FAULT_NO_TMPFILE=1 \"$TOOL\" mark ao/a.zip", 1, "",
         "molvane-archive: ao/a.zip: cannot write in <dir>/ao: the directory is append-only, so a file made there "
         "could "
         "not be removed again\n"
         "molvane-archive: ao/a.zip: cannot write in <dir>/ao: the directory is append-only, so a file made there "
         "could "
         "not be removed again\n",
         "test \"$(ls -A ao)\" = a.zip && cmp ao/a.zip \"$SEED\"", "chattr -a ao"},
        {"13: FILE a link in /proc to a deleted archive, beside a planted name", "",
         "cp \"$SEED\" a.zip && cp \"$OTHER\" 'a.zip (deleted)'",
         "exec 3<a.zip; rm a.zip; \"$TOOL\" check /proc/self/fd/3; \"$TOOL\" mark /proc/self/fd/3; "
         "\"$TOOL\" mark -o copy.app /proc/self/fd/3 && \"$TOOL\" check copy.app",
         0,
         "/proc/self/fd/3: not an application archive: " + empty_extra +
             "`molvane-archive mark -o OUTPUT /proc/self/fd/3` writes a marked copy (a link in /proc names no file "
             "to replace)\ncopy.app: application archive\n",
         "molvane-archive: /proc/self/fd/3: it is a link in /proc, which names no file in a directory to replace; "
         "name the file itself, or mark it with -o OUTPUT\n",
         "cmp 'a.zip (deleted)' \"$OTHER\" && unmarked copy.app && only 'a.zip (deleted)' copy.app", ""},
        {"14: check and mark never open a FIFO, a socket or a device", "shim",
         "mkfifo pipe && python3 -c \"import socket; socket.socket(socket.AF_UNIX).bind('sock')\" && "
         "ln -s /dev/null null.zip",
         "export LD_PRELOAD=\"$SHIM\" FAULT_NO_SPECIAL_OPEN=1; \"$TOOL\" check pipe sock /dev/null null.zip; "
         "\"$TOOL\" mark pipe sock null.zip /dev/null",
         1,
         "pipe" + not_regular + "FIFO)\nsock" + not_regular + "socket)\n/dev/null" + not_regular +
             "character device)\nnull.zip" + not_regular + "character device)\n",
         "molvane-archive: pipe: not a regular file (a FIFO)\nmolvane-archive: sock: not a regular file (a socket)\n"
         "molvane-archive: null.zip: not a regular file (a character device)\n"
         "molvane-archive: /dev/null: not a regular file (a character device)\n",
         "", ""},
        {"memory running out for one file: the next one is still handled", "shim",
         "cp \"$SEED\" a.zip && cp \"$SEED\" b.zip",
         "export LD_PRELOAD=\"$SHIM\" FAULT_CALL=malloc FAULT_SIZE=65535; \"$TOOL\" check a.zip b.zip; "
         "\"$TOOL\" mark a.zip b.zip",
         1,
         "a.zip: not an application archive: cannot check it: Cannot allocate memory\n"
         "b.zip: not an application archive: " +
             empty_extra + "`molvane-archive mark b.zip` adds one\n",
         "molvane-archive: a.zip: cannot mark it: Cannot allocate memory\n", "cmp a.zip \"$SEED\" && unmarked b.zip",
         ""},
    };
}

// Replacing exactly what was read: the exchange and its check, with and
// without RENAME_EXCHANGE and RENAME_NOREPLACE.
std::vector<Row> replacement_rows()
{
    // The trailing space lets a row append its FAULT_ settings and the tool's command line. As
    // assignments in front of a command they hold for that one run, so the rm, cmp and sed of the
    // same script run without the shim.
    const std::string shim = "LD_PRELOAD=\"$SHIM\" ";
    // The one message for a name that no longer holds what was read, whether another archive, a
    // FIFO or nothing at all took its place.
    const std::string changed = "molvane-archive: a.zip: changed while it was being marked\n";
    // The double exchange, step by step: first a.zip and other.zip swap, so the tool's exchange
    // puts the marked copy at a.zip and the other archive under the temporary name. They swap
    // again before the undoing, which leaves the marked copy at other.zip and the seed at a.zip;
    // undoing then puts the other archive at a.zip and the seed under the temporary name. That
    // file is the original, so it must not be deleted. The c.zip run shows that equal bytes are
    // not enough: d.zip has mode 600, so the mark is reported as a change.
    return {
        {"11: FILE's name taken by another archive just before the exchange", "shim",
         "cp \"$SEED\" a.zip && cp \"$OTHER\" other.zip",
         shim + "FAULT_CALL=rename FAULT_NTH=1 FAULT_REPLACE=other.zip:a.zip \"$TOOL\" mark a.zip", 1, "", changed,
         "cmp a.zip \"$OTHER\" && only a.zip", ""},
        {"11: the same, with a named temporary file", "shim", "cp \"$SEED\" a.zip && cp \"$OTHER\" other.zip",
         shim + "FAULT_NO_TMPFILE=1 FAULT_CALL=rename FAULT_NTH=1 FAULT_REPLACE=other.zip:a.zip \"$TOOL\" mark a.zip",
         1, "", changed, "cmp a.zip \"$OTHER\" && only a.zip", ""},
        {"11: FILE's name taken by a FIFO just before the exchange", "shim", "cp \"$SEED\" a.zip && mkfifo pipe",
         shim + "FAULT_CALL=rename FAULT_NTH=1 FAULT_REPLACE=pipe:a.zip \"$TOOL\" mark a.zip", 1, "", changed,
         "test -p a.zip && only a.zip", ""},
        // The file read comes back under the temporary name, and stays there
        // while its own name is taken; the marked copy keeps the name it took.
        {"FILE's name exchanged before the exchange and again before it is undone", "shim",
         "cp \"$SEED\" a.zip && cp \"$OTHER\" other.zip",
         shim + "FAULT_CALL=rename FAULT_NTH=1 FAULT_TIMES=2 FAULT_EXCHANGE=a.zip:other.zip \"$TOOL\" mark a.zip "
                "2>err; s=$?; sed 's/unfinished\\.[A-Za-z0-9]\\{6\\}/unfinished.XXXXXX/' err >&2; rm err; exit $s",
         1, "",
         "molvane-archive: a.zip: changed while it was being marked; the original is left as "
         ".a.zip.molvane-archive-unfinished.XXXXXX\n",
         "cmp a.zip \"$OTHER\" && unmarked other.zip && cmp .a.zip.molvane-archive-unfinished.* \"$SEED\" && "
         "test \"$(ls -A | wc -l)\" = 3",
         ""},
        // ... and where the name it had is free again, it takes it back.
        {"... and given its own name back where that is free again", "shim",
         "cp \"$SEED\" a.zip && cp \"$OTHER\" other.zip",
         shim + "FAULT_CALL=rename FAULT_NTH=1 FAULT_TIMES=2 FAULT_EXCHANGE=a.zip:other.zip FAULT_REMOVE_AFTER=a.zip "
                "\"$TOOL\" mark a.zip",
         1, "", changed, "cmp a.zip \"$SEED\" && unmarked other.zip && only a.zip other.zip", ""},
        {"the name taken meanwhile by what this mark makes: done", "shim",
         "cp \"$SEED\" a.zip && cp \"$SEED\" b.zip && \"$TOOL\" mark b.zip && cp \"$SEED\" c.zip && "
         "cp \"$SEED\" d.zip && \"$TOOL\" mark d.zip && chmod 600 d.zip",
         shim + "FAULT_CALL=fsync FAULT_NTH=1 FAULT_REPLACE=b.zip:a.zip \"$TOOL\" mark a.zip && " + shim +
             "FAULT_CALL=fsync FAULT_NTH=1 FAULT_REPLACE=d.zip:c.zip \"$TOOL\" mark c.zip",
         1, "", "molvane-archive: c.zip: changed while it was being marked\n",
         "unmarked a.zip && unmarked c.zip && test \"$(stat -c %a c.zip)\" = 600 && only a.zip c.zip", ""},
        {"six marks of one file at once all succeed", "", "cp \"$SEED\" a.zip && chmod 640 a.zip",
         "pids=; for i in 1 2 3 4 5 6; do \"$TOOL\" mark a.zip & pids=\"$pids $!\"; done; s=0; "
         "for p in $pids; do wait $p || s=1; done; exit $s",
         0, "", "", "unmarked a.zip && test \"$(stat -c %a a.zip)\" = 640 && only a.zip", ""},
        {"OUTPUT another name of FILE: refused; FILE's own name, or a link to it, is in place", "",
         "cp \"$SEED\" a.zip && chmod 4755 a.zip && ln a.zip other.app && mkdir d && ln a.zip d/a.zip && "
         "cp \"$SEED\" b.zip && ln -s b.zip link.app && cp \"$SEED\" c.zip",
         "\"$TOOL\" mark -o other.app a.zip; \"$TOOL\" mark -o d/a.zip a.zip; \"$TOOL\" mark -o link.app b.zip && "
         "\"$TOOL\" mark -o ./c.zip c.zip",
         0, "",
         "molvane-archive: a.zip: cannot write other.app: OUTPUT is another name of FILE\n"
         "molvane-archive: a.zip: cannot write d/a.zip: OUTPUT is another name of FILE\n",
         "cmp a.zip \"$SEED\" && test \"$(stat -c '%a %h' a.zip)\" = '4755 3' && unmarked b.zip && test -L link.app && "
         "unmarked c.zip && only a.zip b.zip c.zip d link.app other.app",
         ""},
        {"no RENAME_EXCHANGE nor RENAME_NOREPLACE: in place and a new OUTPUT still work", "shim", "cp \"$SEED\" a.zip",
         shim + "FAULT_RENAME_FLAGS_EINVAL=1 \"$TOOL\" mark a.zip && " + shim +
             "FAULT_RENAME_FLAGS_EINVAL=1 FAULT_NO_TMPFILE=1 \"$TOOL\" mark -o new.app \"$SEED\"",
         0, "", "", "unmarked a.zip && unmarked new.app && only a.zip new.app", ""},
        {"no RENAME_EXCHANGE: a name changed before the check is refused", "shim",
         "cp \"$SEED\" a.zip && cp \"$OTHER\" other.zip",
         shim + "FAULT_RENAME_FLAGS_EINVAL=1 FAULT_CALL=fsync FAULT_NTH=1 FAULT_REPLACE=other.zip:a.zip \"$TOOL\" mark "
                "a.zip",
         1, "", changed, "cmp a.zip \"$OTHER\" && only a.zip", ""},
    };
}

// Many marks of one file at once, and the signals no handler can catch.
std::vector<Row> settling_rows()
{
    // Put in front of one command, as in the table above; inside the braces of the signal rows it
    // is still limited to the tool's own run.
    const std::string shim = "LD_PRELOAD=\"$SHIM\" ";
    // A shell reports a command ended by signal N as 128 + N: 160 for 32 and 161 for 33. The
    // script prints that with echo, so the row's own status is 0, and the braces send the shell's
    // notice of the death to /dev/null. In the loop of six marks the reference is r/a.zip, made by
    // one mark alone, and a round counts only if a.zip equals it and nothing else lies there. The
    // loop ends after 40 rounds or about 3 seconds, whichever comes first.
    return {
        // Each round leaves the name holding the one result and nothing
        // beside it; a loser whose exchange a third mark interleaved with
        // finds that result there.
        {"six marks of one file at once, round after round for up to 3 seconds", "",
         "mkdir r && cp \"$SEED\" r/a.zip && chmod 640 r/a.zip && \"$TOOL\" mark r/a.zip",
         "end=$(($(date +%s) + 3)); rounds=0; while [ $rounds -lt 40 ] && [ \"$(date +%s)\" -lt $end ]; do "
         "cp \"$SEED\" a.zip && chmod 640 a.zip || exit 1; pids=; "
         "for i in 1 2 3 4 5 6; do \"$TOOL\" mark a.zip & pids=\"$pids $!\"; done; "
         "for p in $pids; do wait $p || exit 1; done; "
         "cmp -s a.zip r/a.zip && test \"$(ls -A | tr '\\n' ' ')\" = 'a.zip r ' || exit 1; rounds=$((rounds + 1)); "
         "done",
         0, "", "", "unmarked a.zip && test \"$(stat -c %a a.zip)\" = 640 && only a.zip r", ""},
        // The same without timing: the name is taken by another's result
        // before the exchange, and again before it is undone, which brings
        // the file read back under the temporary name.
        {"a third mark takes the name between the exchange and its undoing: done, nothing left", "shim",
         "cp \"$SEED\" a.zip && cp \"$SEED\" b.zip && \"$TOOL\" mark b.zip",
         shim + "FAULT_CALL=rename FAULT_NTH=1 FAULT_TIMES=2 FAULT_EXCHANGE=a.zip:b.zip \"$TOOL\" mark a.zip", 0, "",
         "", "unmarked a.zip && unmarked b.zip && only a.zip b.zip", ""},
        // The signals the C library keeps for itself (32 and 33) cannot be
        // caught: they wait while the names change hands, and a named
        // temporary file they end the tool in is left (the manual says so).
        {"signal 32 just after the exchange: it waits until the names are settled", "shim native", "cp \"$SEED\" a.zip",
         "{ " + shim +
             "FAULT_CALL=rename FAULT_NTH=1 FAULT_SIGNAL_AFTER=32 \"$TOOL\" mark a.zip; } 2>/dev/null; "
             "echo \"status $?\"",
         0, "status 160\n", "", "unmarked a.zip && only a.zip", ""},
        {"signal 33 just after the exchange with a named temporary: the same", "shim native", "cp \"$SEED\" a.zip",
         "{ " + shim +
             "FAULT_NO_TMPFILE=1 FAULT_CALL=rename FAULT_NTH=1 FAULT_SIGNAL_AFTER=33 \"$TOOL\" mark a.zip; } "
             "2>/dev/null; echo \"status $?\"",
         0, "status 161\n", "", "unmarked a.zip && only a.zip", ""},
        {"signal 33 part-way: the unnamed file goes with the process", "shim native", "cp \"$SEED\" a.zip",
         "{ " + shim +
             "FAULT_CALL=write FAULT_NTH=2 FAULT_SIGNAL=33 \"$TOOL\" mark a.zip; } 2>/dev/null; "
             "echo \"status $?\"",
         0, "status 161\n", "", "cmp a.zip \"$SEED\" && only a.zip", ""},
        {"signal 32 part-way with a named temporary: that file is left", "shim native", "cp \"$SEED\" a.zip",
         "{ " + shim +
             "FAULT_NO_TMPFILE=1 FAULT_CALL=write FAULT_NTH=2 FAULT_SIGNAL=32 \"$TOOL\" mark a.zip; } "
             "2>/dev/null; echo \"status $?\"",
         0, "status 160\n", "",
         "cmp a.zip \"$SEED\" && set -- .a.zip.molvane-archive-unfinished.* && test -f \"$1\" && "
         "test \"$(ls -A | wc -l)\" = 2",
         ""},
    };
}

// Paths and replacement, each behaviour pinned by its smallest case.
std::vector<Row> path_rows()
{
    const std::string shim = "LD_PRELOAD=\"$SHIM\" ";
    // Expected for names that were removed as well as for names that were taken by something else.
    const std::string changed = "molvane-archive: a.zip: changed while it was being marked\n";
    // The private root holds nothing but the tool, the archive and what the tool loads: readelf
    // gives the program's loader, the loader lists the libraries, and each is copied to the same
    // path below root/. The row for a named temporary sets umask 0, so its 600 must come from the
    // mode the tool asked for, and kills the tool part-way (137 = 128 + 9) to see the file as it
    // is while being written. In the swapped directory row the output lands in trap/new.app, the
    // directory first opened, and not in victim.
    return {
        {"a file in the root directory", "chroot",
         "mkdir root && cp \"$TOOL\" \"$SEED\" root/ && mv root/seed.zip root/x.zip && "
         "loader=$(readelf -lW \"$TOOL\" | sed -n 's/.*program interpreter: \\(.*\\)]/\\1/p') && "
         "for lib in $(\"$loader\" --list \"$TOOL\" | grep -o '/[^ ]*'); do "
         "mkdir -p \"root${lib%/*}\" && cp -L \"$lib\" \"root$lib\"; done",
         "$CHROOT root /molvane-archive mark /x.zip && $CHROOT root /molvane-archive mark -o /y.app /x.zip && "
         "$CHROOT root /molvane-archive check /x.zip /y.app",
         0, "/x.zip: application archive\n/y.app: application archive\n", "",
         "unmarked root/x.zip && cmp root/x.zip root/y.app", ""},
        {"OUTPUT ending in /", "", "mkdir out && cp \"$SEED\" a.zip", "\"$TOOL\" mark -o out/ a.zip", 1, "",
         "molvane-archive: a.zip: cannot write out/: it is a directory\n", "test -z \"$(ls -A out)\"", ""},
        {"temporary names cut to fit", "shim", "cp \"$SEED\" <long>",
         "\"$TOOL\" mark <long> && cp \"$SEED\" <long> && " + shim +
             "FAULT_NO_TMPFILE=1 \"$TOOL\" mark <long> && \"$TOOL\" check <long>",
         0, "<long>: application archive\n", "", "only <long> && unmarked <long>", ""},
        {"a named temporary is never more readable than the input", "shim", "cp \"$SEED\" a.zip && chmod 600 a.zip",
         "umask 0; { " + shim +
             "FAULT_NO_TMPFILE=1 FAULT_CALL=write FAULT_NTH=2 FAULT_SIGNAL=9 \"$TOOL\" mark a.zip; } 2>/dev/null; "
             "echo \"status $?\"",
         0, "status 137\n", "",
         "cmp a.zip \"$SEED\" && set -- .a.zip.molvane-archive-unfinished.* && test -f \"$1\" && "
         "test \"$(stat -c %a \"$1\")\" = 600",
         ""},
        {"the inode check at the open", "shim", "cp \"$SEED\" a.zip && cp \"$OTHER\" other.zip",
         shim + "FAULT_CALL=openat FAULT_PATH=a.zip FAULT_NTH=1 FAULT_EXCHANGE=a.zip:other.zip "
                "FAULT_EXCHANGE_AT_FSYNC=1 \"$TOOL\" mark a.zip",
         1, "", changed, "cmp a.zip \"$SEED\" && cmp other.zip \"$OTHER\" && only a.zip other.zip", ""},
        {"no link followed at the directory's last step", "root shim",
         "mkdir out victim && ln -s victim trap && chown -h 65534 trap && cp \"$SEED\" a.zip",
         shim +
             "FAULT_CALL=openat FAULT_PATH=out FAULT_NTH=1 FAULT_EXCHANGE=out:trap \"$TOOL\" mark -o out/new.app a.zip",
         1, "",
         "molvane-archive: a.zip: cannot write out/new.app: " + refused_link("out", "nobody, another user") + "\n",
         "test -z \"$(ls -A victim)\" && test -L out", ""},
        {"a directory swapped for a link once the walk has passed it", "shim",
         "mkdir out victim && ln -s victim trap && cp \"$SEED\" a.zip",
         shim + "FAULT_CALL=openat FAULT_PATH=new.app FAULT_NTH=1 FAULT_EXCHANGE=out:trap \"$TOOL\" mark -o "
                "out/new.app a.zip",
         0, "", "", "test -z \"$(ls -A victim)\" && test -L out && unmarked trap/new.app", ""},
        {"OUTPUT's link read through the descriptor that was examined", "shim",
         "mkdir victim && printf secret > victim/s && ln -s victim/s trap.app && printf old > plain.app && "
         "ln -s plain.app out.app && "
         "cp \"$SEED\" a.zip",
         shim + "FAULT_CALL=readlinkat FAULT_NTH=1 FAULT_EXCHANGE=out.app:trap.app \"$TOOL\" mark -o out.app a.zip", 0,
         "", "", "test \"$(cat victim/s)\" = secret && unmarked plain.app", ""},
        {"an absolute link target at OUTPUT", "",
         "mkdir out && printf old > out/old.app && ln -s \"$PWD/out/old.app\" out/abs.app && cp \"$SEED\" a.zip",
         "\"$TOOL\" mark -o out/abs.app a.zip", 0, "", "",
         "test -L out/abs.app && unmarked out/old.app && test \"$(ls -A out | tr '\\n' ' ')\" = 'abs.app old.app '",
         ""},
        {"a dangling link at OUTPUT", "", "mkdir out && ln -s missing.app out/dangling.app && cp \"$SEED\" a.zip",
         "\"$TOOL\" mark -o out/dangling.app a.zip", 0, "", "",
         "test ! -L out/dangling.app && unmarked out/dangling.app && test \"$(ls -A out)\" = dangling.app", ""},
        {"FILE/ for a regular file", "", "cp \"$SEED\" a.zip", "\"$TOOL\" mark a.zip/", 1, "",
         "molvane-archive: a.zip/: cannot open: Not a directory\n", "cmp a.zip \"$SEED\" && only a.zip", ""},
        {"OUTPUT a free name ending in /", "", "cp \"$SEED\" a.zip", "\"$TOOL\" mark -o new/ a.zip", 1, "",
         "molvane-archive: a.zip: cannot write new/: Is a directory\n", "cmp a.zip \"$SEED\" && only a.zip", ""},
        {"a name removed meanwhile, at the fsync", "shim", "cp \"$SEED\" a.zip",
         shim + "FAULT_CALL=fsync FAULT_NTH=1 FAULT_REPLACE=a.zip:moved.zip \"$TOOL\" mark a.zip", 1, "", changed,
         "cmp moved.zip \"$SEED\" && only moved.zip", ""},
        {"a name removed meanwhile, at the exchange", "shim", "cp \"$SEED\" a.zip",
         shim + "FAULT_CALL=rename FAULT_NTH=1 FAULT_REPLACE=a.zip:moved.zip \"$TOOL\" mark a.zip", 1, "", changed,
         "cmp moved.zip \"$SEED\" && only moved.zip", ""},
        {"a new OUTPUT never replaces what appeared meanwhile", "shim", "cp \"$SEED\" a.zip && printf other > other",
         shim + "FAULT_NO_TMPFILE=1 FAULT_CALL=rename FAULT_NTH=1 FAULT_REPLACE=other:new.app \"$TOOL\" mark -o "
                "new.app a.zip",
         1, "", "molvane-archive: a.zip: new.app changed while it was being marked\n",
         "test \"$(cat new.app)\" = other && only a.zip new.app", ""},
        {"... nor where the file system has no RENAME_NOREPLACE", "shim", "cp \"$SEED\" a.zip && printf other > other",
         shim + "FAULT_RENAME_FLAGS_EINVAL=1 FAULT_NO_TMPFILE=1 FAULT_CALL=rename FAULT_NTH=1 "
                "FAULT_REPLACE=other:new.app \"$TOOL\" mark -o new.app a.zip",
         1, "", "molvane-archive: a.zip: new.app changed while it was being marked\n",
         "test \"$(cat new.app)\" = other && only a.zip new.app", ""},
        {"- is a file name", "", "", "\"$TOOL\" check -", 1,
         "-: not an application archive: cannot open: No such file or directory\n", "", "", ""},
    };
}

// Names with control characters: one line each, escaped, and advised so
// that the command works when pasted.
std::vector<Row> name_rows()
{
    // In the expected texts "\\x1b" is four printed characters, while "\xc3\xa9" is the two raw
    // bytes of a letter that is shown as it is. Two hex digits are needed because a shell reads up
    // to two: byte 01 followed by "b" printed as \x1b would be read back as one escape character,
    // \x01b is read back correctly. The setup for the name with a leading dash passes the dash as
    // an argument, since printf would take a format that starts with it for an option.
    return {
        {"15: names with control bytes, one line each, escaped", "",
         "cp \"$SEED\" \"$(printf 'e\\033[31m.zip')\" && cp \"$SEED\" \"$(printf 'n\\nforged.zip: application "
         "archive')\" "
         "&& printf 'no archive at all' > \"$(printf 't\\tx\\\\.zip')\"",
         "\"$TOOL\" check e* n*; \"$TOOL\" mark t*; \"$TOOL\" mark -o \"$(printf 'no\\ndir/x.app')\" e*", 1,
         "e\\x1b[31m.zip: not an application archive: " + empty_extra +
             "`molvane-archive mark $'e\\x1b[31m.zip'` adds one\n"
             "n\\nforged.zip: application archive: not an application archive: " +
             empty_extra + "`molvane-archive mark $'n\\nforged.zip: application archive'` adds one\n",
         "molvane-archive: t\\tx\\\\.zip: not a ZIP file: it does not begin with a ZIP local file header\n"
         "molvane-archive: e\\x1b[31m.zip: cannot write no\\ndir/x.app: the directory no\\ndir does not exist\n",
         "", ""},
        {"C1 controls in names, as UTF-8 or a byte alone, escaped; other UTF-8 kept", "",
         "printf 'no archive' > \"$(printf 'c\\302\\23331m.zip')\" && printf 'no archive' > \"$(printf "
         "'r\\23331m\\303.zip')\" && cp \"$SEED\" \"$(printf 'u\\303\\251\\342\\202\\254.zip')\"",
         "\"$TOOL\" mark c* r*; \"$TOOL\" check u*", 1,
         "u\xc3\xa9\xe2\x82\xac.zip: not an application archive: " + empty_extra +
             "`molvane-archive mark 'u\xc3\xa9\xe2\x82\xac.zip'` adds one\n",
         "molvane-archive: c\\xc2\\x9b31m.zip: not a ZIP file: it does not begin with a ZIP local file header\n"
         "molvane-archive: r\\x9b31m\xc3.zip: not a ZIP file: it does not begin with a ZIP local file header\n",
         "", ""},
        {"15: a name that starts with - and holds a control byte: advised after ./", "",
         "cp \"$SEED\" \"./$(printf '%s\\001x.zip' -)\"", "\"$TOOL\" check -- -*", 1,
         "-\\x01x.zip: not an application archive: " + empty_extra +
             "`molvane-archive mark $'./-\\x01x.zip'` adds one\n",
         "", "", ""},
        {"15: a control byte before a hex digit: two digits, always", "", "cp \"$SEED\" \"$(printf 'a\\001b.zip')\"",
         "\"$TOOL\" check a*", 1,
         "a\\x01b.zip: not an application archive: " + empty_extra + "`molvane-archive mark $'a\\x01b.zip'` adds one\n",
         "", "", ""},
    };
}

// Other processes' links in /proc, and OUTPUTs that are no regular file.
std::vector<Row> proc_and_special_rows()
{
    // The sleep holds a.zip open as descriptor 3, and the loop waits until that entry exists, for
    // at most 1000 turns of 0.01 seconds. The pid differs from run to run, so sed turns it into
    // PID; for that the error lines are joined to the output, which is why err is empty and they
    // are expected in out. The status 0 is that of the last mark, which goes through the tool's
    // own descriptor 4.
    return {
        {"another process's links in /proc are refused; the tool's own are followed", "",
         "cp \"$SEED\" a.zip && mkdir out",
         "sleep 30 3<a.zip & pid=$!; i=0; while [ ! -e /proc/$pid/fd/3 ] && [ $i -lt 1000 ]; do sleep 0.01; "
         "i=$((i + 1)); done; { \"$TOOL\" mark /proc/$pid/fd/3; \"$TOOL\" check /proc/$pid/fd/3; "
         "\"$TOOL\" mark -o /proc/$pid/cwd/out/x.app a.zip; } 2>&1 | sed \"s|/$pid/|/PID/|g\"; kill $pid; "
         "\"$TOOL\" check /dev/stdin <a.zip; exec 4<out; \"$TOOL\" mark -o /proc/self/fd/4/y.app a.zip",
         0,
         "molvane-archive: /proc/PID/fd/3: /proc/PID/fd/3 is a link of another process's entry in /proc; name the "
         "file itself\n/proc/PID/fd/3: not an application archive: /proc/PID/fd/3 is a link of another process's "
         "entry in /proc; name the file itself\nmolvane-archive: a.zip: cannot write /proc/PID/cwd/out/x.app: "
         "/proc/PID/cwd is a link of another process's entry in /proc; name the file itself\n/dev/stdin: not an "
         "application archive: " +
             empty_extra +
             "`molvane-archive mark -o OUTPUT /dev/stdin` writes a marked copy (a link in /proc names no file to "
             "replace)\n",
         "", "cmp a.zip \"$SEED\" && test \"$(ls -A out)\" = y.app && unmarked out/y.app", ""},
        {"-o never replaces a FIFO, a socket, or a link to one", "",
         "cp \"$SEED\" a.zip && mkfifo pipe && ln -s pipe pipe.app && "
         "python3 -c \"import socket; socket.socket(socket.AF_UNIX).bind('sock')\"",
         "\"$TOOL\" mark -o pipe a.zip; \"$TOOL\" mark -o pipe.app a.zip; \"$TOOL\" mark -o sock a.zip", 1, "",
         "molvane-archive: a.zip: cannot write pipe: it is a FIFO, not a regular file\n"
         "molvane-archive: a.zip: cannot write pipe.app: it is a FIFO, not a regular file\n"
         "molvane-archive: a.zip: cannot write sock: it is a socket, not a regular file\n",
         "test -p pipe && test -L pipe.app && test -S sock && only a.zip pipe pipe.app sock", ""},
        {"-o never replaces a device", "root mknod",
         "cp \"$SEED\" a.zip && mknod null c 1 3 && mknod disk b 7 0 && ln -s null null.app",
         "\"$TOOL\" mark -o null a.zip; \"$TOOL\" mark -o null.app a.zip; \"$TOOL\" mark -o disk a.zip", 1, "",
         "molvane-archive: a.zip: cannot write null: it is a character device, not a regular file\n"
         "molvane-archive: a.zip: cannot write null.app: it is a character device, not a regular file\n"
         "molvane-archive: a.zip: cannot write disk: it is a block device, not a regular file\n",
         "test -c null && test -b disk && only a.zip disk null null.app", ""},
    };
}

// "..": back the way the walk came down, or where no other user can have
// placed what lies below.
std::vector<Row> dot_dot_rows()
{
    const std::string shim = "LD_PRELOAD=\"$SHIM\" ";
    // The swap comes at the first step up from att/a/b. A walk that simply went on would climb
    // from victim/pub/b to victim/ and mark the x.zip there or write out.app beside it. Either run
    // swaps the same two directories once, so the second puts them back, and it is refused just as
    // the first. In the other row the shell starts inside pub/work: the path never came down
    // through pub, which others may write, so going up into it is refused, while own/ is accepted.
    return {
        {".. of a directory moved meanwhile is refused", "shim",
         "mkdir -p att/a/b victim/pub/b && cp \"$SEED\" att/x.zip && cp \"$SEED\" victim/x.zip",
         shim +
             "FAULT_CALL=openat FAULT_PATH=.. FAULT_NTH=1 FAULT_EXCHANGE=att/a/b:victim/pub/b \"$TOOL\" mark "
             "att/a/b/../../x.zip; " +
             shim +
             "FAULT_CALL=openat FAULT_PATH=.. FAULT_NTH=1 FAULT_EXCHANGE=att/a/b:victim/pub/b \"$TOOL\" mark -o "
             "att/a/b/../../out.app att/x.zip",
         1, "",
         "molvane-archive: att/a/b/../../x.zip: <dir>/att/a/b was moved while its path was walked: its .. is no "
         "longer <dir>/att/a\n"
         "molvane-archive: att/x.zip: cannot write att/a/b/../../out.app: <dir>/att/a/b was moved while its path was "
         "walked: its .. is no longer <dir>/att/a\n",
         "cmp att/x.zip \"$SEED\" && cmp victim/x.zip \"$SEED\" && test \"$(ls -A victim | tr '\\n' ' ')\" = "
         "'pub x.zip '",
         ""},
        {".. above where the path came down, into a directory others may write: refused", "",
         "mkdir -m 1777 pub && mkdir pub/work && cp \"$SEED\" pub/x.zip && mkdir -p own/work && "
         "cp \"$SEED\" own/x.zip",
         "d=$PWD; cd pub/work && \"$TOOL\" mark ../x.zip /proc/self/cwd/../x.zip; "
         "\"$TOOL\" mark -o ../y.app \"$d/own/x.zip\"; cd \"$d/own/work\" && \"$TOOL\" mark ../x.zip",
         0, "",
         "molvane-archive: ../x.zip: <dir>/pub/work/.. is a directory that other users may write, above where the "
         "path came down; name it without ..\n"
         "molvane-archive: /proc/self/cwd/../x.zip: /proc/self/cwd/.. is a directory that other users may write, "
         "above where the path came down; name it without ..\n"
         "molvane-archive: <dir>/own/x.zip: cannot write ../y.app: <dir>/pub/work/.. is a directory that other users "
         "may write, above where the path came down; name it without ..\n",
         "cmp pub/x.zip \"$SEED\" && unmarked own/x.zip && test ! -e pub/y.app", ""},
    };
}

TEST_F(ArchivePaths, FollowsOnlyLinksNoOtherUserCanHavePlaced)
{
    // Both tables need the same property of a link's directory: the first sets it with owners and
    // mode bits, the second with ACLs alone.
    run_rows(link_rows());
    run_rows(acl_rows());
}

TEST_F(ArchivePaths, KeepsWhatProtectsTheFileInPlace)
{
    run_rows(protection_rows());
}

TEST_F(ArchivePaths, HandlesSpecialFilesProcLinksAndNamesSafely)
{
    run_rows(one_shot_rows());
}

TEST_F(ArchivePaths, ShowsEachNameAsOneLineOfPlainText)
{
    run_rows(name_rows());
}

TEST_F(ArchivePaths, FollowsOnlyItsOwnProcLinksAndReplacesOnlyRegularFiles)
{
    run_rows(proc_and_special_rows());
}

TEST_F(ArchivePaths, GoesUpOnlyTheWayItCameDown)
{
    run_rows(dot_dot_rows());
}

TEST_F(ArchivePaths, ReplacesOnlyTheFileItRead)
{
    // The rows with one prepared interleaving come first; the ones after them add real concurrency
    // and signals, and share the directory counter.
    run_rows(replacement_rows());
    run_rows(settling_rows());
}

// The kernel's own limit of links on one path, exactly.
std::vector<Row> link_limit_rows()
{
    // l1 points to a.zip and each further link to the one before, so opening l40 passes 40 links
    // and l41 passes 41. The "&&" makes the first mark count too: were l40 refused, the second
    // would not run and the message would name l40 instead of l41.
    return {
        {"a chain of exactly 40 links followed, and of 41 given up", "",
         "cp \"$SEED\" a.zip && ln -s a.zip l1 && for n in $(seq 2 41); do ln -s l$((n - 1)) l$n; done",
         "\"$TOOL\" mark -o out.app l40 && \"$TOOL\" mark l41", 1, "",
         "molvane-archive: l41: cannot open: Too many levels of symbolic links\n",
         "unmarked out.app && cmp a.zip \"$SEED\"", ""},
    };
}

TEST_F(ArchivePaths, PathsAndReplacement)
{
    run_rows(path_rows());
    run_rows(link_limit_rows());
}

// The command check advises for a name with control bytes is printed
// escaped, and pasted into bash it marks that very file.
TEST_F(ArchivePaths, AdvisedCommandWorksWhenPasted)
{
    // Quoting of the form $'...' is not known to every sh, so the advice can only be tried where
    // bash exists.
    if (!works("command -v bash")) {
        GTEST_SKIP() << "bash is missing: the advice's $'...' quoting is for bash, ksh and zsh";
    }
    // C1 controls too: CSI as UTF-8 and as one byte of its own, beside a
    // letter of UTF-8 that is shown as it is.
    for (const std::string name : {"e\x1b[31m.zip", "n\nforged.zip", "-t\tab's.zip", "back\\slash\x7f.zip",
                                   "c\xc2\x9b"
                                   "31m\xc3\xa9.zip",
                                   "-r\x9b"
                                   "31m.zip",
                                   "nel\xc2\x85.zip"}) {
        // Starts from an unmarked archive for each name, since check gives advice only for a file
        // that still lacks the block.
        copy_file(seed, work + "/" + name, 0644);
        const Outcome checked = tool_run({"check", "--", "work/" + name});
        ASSERT_TRUE(checked.exited_with(1)) << checked.describe();
        // The first control byte anywhere in the output has to be its last character, the line
        // end. This proves two things at once: the name was escaped, and the report is one line.
        // The letter that is shown as it is consists of the bytes c3 and a9, which are not in the
        // set.
        EXPECT_EQ(checked.out.find_first_of("\n\t\x1b\x7f\x85\x9b"), checked.out.size() - 1) << checked.out;
        const std::string::size_type begin = checked.out.find('`');
        // Takes what stands between the first and the last backquote; none of the names contains
        // one. With backquotes at 10 and 45 that is 45 - 10 - 1 = 34 characters from position 11.
        const std::string command = checked.out.substr(begin + 1, checked.out.rfind('`') - begin - 1);
        // The command goes into a file because putting it inside another script would need quoting
        // of its own, and bash would no longer read the bytes that check printed.
        write_file(dir / "pasted.sh", command + "\n");
        // The advice calls the tool by its bare name, so the test's directory goes in front of
        // PATH. The script also runs in that directory, because the advised path starts at work/
        // and is relative to it.
        const Outcome pasted = in_directory(dir.path(), "PATH=\"" + dir.path() + ":$PATH\" exec bash pasted.sh");
        EXPECT_TRUE(pasted.exited_with(0)) << command << ": " << pasted.describe();
        EXPECT_TRUE(runner_accepts(work + "/" + name)) << command;
        copy_file(work + "/" + name, dir / "pasted.zip", 0644);
        // Taking the marks off must give back the seed exactly, so the pasted command marked this
        // file and changed nothing else in it.
        EXPECT_EQ(unmark_differences(dir / "pasted.zip", seed), "") << command;
    }
}

// nobody exchanges two names under att/ (nobody's) in a loop (or, given a
// third, the second and the third too) while root marks; after each run
// (the swapper stopped) root's files in victim/ are byte for byte as they
// were and root's, and what the race row asks of the names holds. Each race
// is bounded in time; some marks must go through.
struct Race {
    // Becomes part of the test's name, so it has to be unique among the races and consist of
    // letters, digits and underscores.
    const char *name;
    std::function<void(const std::string &)> setup;  // given the test's directory
    // This name and the next are relative to att/. The swapper exchanges them without rest, so
    // after a run either of them may hold what the setup put at the other.
    const char *first;
    const char *second;
    // The arguments of one mark. Their paths are relative to the test's directory and not to att/.
    std::vector<std::string> args;
    // After each run: empty, or what is wrong with the exchanged names.
    std::function<std::string(const std::string &)> check;
    // After a run that went through: makes the names as they were.
    std::function<void(const std::string &)> reset;
    // Last and with a default, so that races between two names can leave it out.
    const char *third = nullptr;
};

// GoogleTest names a race by its row.
void PrintTo(const Race &race, std::ostream *out)
{
    *out << race.name;
}

// lchown changes a link itself. A plain chown would follow it and give nobody the file in victim/
// that the link points to, and the test would then start from files that are no longer root's.
void own_by_nobody(const std::string &path)
{
    ASSERT_EQ(lchown(path.c_str(), nobody, nobody), 0) << path;
}

// The target is kept as text and is resolved from the link's own directory: from att/ it takes one
// ".." to reach victim/, from att/shared/ two.
void nobody_link(const std::string &target, const std::string &link)
{
    make_symlink(target, link);
    own_by_nobody(link);
}

// Only the last directory of the path changes hands, so nested ones are made by one call each,
// from the top down. Nobody must own the parent as well, because exchanging two names needs write
// access to the directory that holds them.
void nobody_directory(const std::string &path)
{
    make_directories(path);
    own_by_nobody(path);
}

// Tells the resets which of two swapped names holds the archive now. A link must not count as the
// file it leads to, or a reset would write through it into victim/.
bool is_regular(const std::string &path)
{
    return S_ISREG(mode_of(path));
}

// The names' kinds: "A" for the seed archive (marked or not), "B" for the
// other archive, "F" for a FIFO, "L" for a link, "?" otherwise.
std::string kind_of(const std::string &path)
{
    // The type is settled before anything is opened: opening a FIFO to read waits for a writer,
    // and reading a link would report on its target instead.
    const mode_t mode = mode_of(path);
    if (S_ISFIFO(mode)) {
        return "F";
    }
    if (S_ISLNK(mode)) {
        return "L";
    }
    const std::string bytes = S_ISREG(mode) ? read_file(path) : "";
    // A ZIP file stores entry names as plain bytes, and marking keeps the entries, so the name
    // identifies the archive both before and after a mark.
    if (bytes.find("deflated.txt") != std::string::npos) {
        return "A";
    }
    return bytes.find("other-entry") != std::string::npos ? "B" : "?";
}

// path holds source's bytes again, and is nobody's.
void rewrite_as(const std::string &path, const std::string &source)
{
    // Serves the setups and the resets alike. The test runs as root and a file it creates would be
    // root's, so the owner is set after the bytes are written.
    write_file(path, read_file(source));
    own_by_nobody(path);
}

std::vector<Race> races();

// Adds to the fixture two directories with opposite roles: victim/ is root's and must not change,
// att/ is nobody's and holds the names being swapped. The links in att/ lead into victim/, so a
// mark that followed one at the wrong moment would show up as a difference in victim_state().
class NamesSwappedByAnotherUser : public ArchivePaths, public testing::WithParamInterface<Race> {
protected:
    void SetUp() override
    {
        ArchivePaths::SetUp();
        if (geteuid() != 0 || !user_exists_here(nobody)) {
            // Skipping in SetUp also keeps the test body from running, so the swapper is not
            // started without the right to act as nobody.
            GTEST_SKIP() << "needs root, and a uid for nobody, to mark as root beside an unprivileged user";
        }
        make_directories(dir / "victim");
        copy_file(seed, dir / "victim/app.zip", 0644);
        // The target of the links in the races on OUTPUT. Were one of them followed, this text
        // would be overwritten by an archive.
        write_file(dir / "victim/secret.txt", text("root's own configuration\n"), 0644);
        nobody_directory(dir / "att");
        copy_file(seed, dir / "input.zip", 0644);
        // The race's own setup comes last, because it copies the archives and adds names inside
        // att/ and victim/, which have to exist by then.
        GetParam().setup(dir.path());
    }

    // Root's files, as they are now: names, owners and bytes.
    std::string victim_state() const
    {
        std::string state;
        for (const std::string &name : listing(dir / "victim")) {
            struct stat status {};
            // lstat, so that a link put in the place of a file is seen as such by its owner, and
            // not hidden behind its target.
            lstat((dir / "victim/" + name).c_str(), &status);
            // A directory counts by its name and owner alone. In the races on ".." the entry b
            // inside victim/pub is exchanged all the time, and its contents must not make the
            // state differ.
            const std::string bytes = S_ISDIR(status.st_mode) ? "(a directory)" : read_file(dir / "victim/" + name);
            state.append(name).append(" ").append(std::to_string(status.st_uid)).append(" ").append(bytes);
            state += "\n";
        }
        return state;
    }

    NameSwapper swapper;
};

TEST_P(NamesSwappedByAnotherUser, RootWritesOnlyWhereItLooked)
{
    const Race &race = GetParam();
    // Taken after the setup and before the swapper starts, so it includes what a race itself adds
    // to victim/.
    const std::string before = victim_state();
    // An empty string stands for no third name. The others get the same att/ prefix, which a name
    // such as "../victim/pub/b" uses to leave that directory again.
    const std::string third = race.third != nullptr ? dir / ("att/" + std::string(race.third)) : std::string();
    swapper.start(dir / ("att/" + std::string(race.first)), dir / ("att/" + std::string(race.second)), third);
    int runs = 0;
    // Set by run_once and read by the loop after it returns.
    bool marked = false;
    // One mark, then, with the swapper held, root's files and the names as
    // the row asks; a mark that went through has its names made as they were.
    const auto run_once = [&](bool still) {
        if (still) {
            swapper.pause(true);
        }
        // Any status but 0 counts as a refusal. That is an accepted result of a single race; the
        // checks below apply to refused marks too, since these must leave root's files and the
        // names in order as well.
        marked = tool_run(race.args).exited_with(0);
        ++runs;
        if (!still) {
            swapper.pause(true);
        }
        // Compared while the swapper is held, so the names stand still. The assertion returns from
        // the lambda alone and leaves the swapper held; the loop outside notices the failure and
        // ends the test.
        ASSERT_EQ(victim_state(), before) << "run " << runs;
        const std::string wrong = race.check ? race.check(dir.path()) : std::string();
        ASSERT_EQ(wrong, "") << "run " << runs;
        // A mark that went through changed the archive under one of the names. Without the reset
        // later marks would meet a file that is already marked, and the race over adding the block
        // would not be run again.
        if (marked && race.reset) {
            race.reset(dir.path());
        }
        // Released only after the reset: an exchange in the middle of it could lead root's own
        // rewriting into the wrong file, or through a link.
        swapper.pause(false);
    };
    // Two seconds of races, and where few marks find the names as they were
    // (a loaded machine, an emulator), on until one has gone through: a race
    // that only saw refusals proved nothing. Bounded all the same.
    int went_through = 0;
    // A steady clock, so that a change of the system time during the race neither cuts it short
    // nor draws it out.
    const auto start = std::chrono::steady_clock::now();
    const auto racing = [&] {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // At 5 seconds the race goes on with no success so far and stops with one. The time is
        // looked at between runs, so a slow last mark may end somewhat after the limit.
        return elapsed < std::chrono::seconds(2) || (went_through == 0 && elapsed < std::chrono::seconds(30));
    };
    while (racing()) {
        run_once(false);
        // An assertion that fails inside run_once does not end this function, so it has to be
        // asked for here; otherwise the loop would carry on from a broken state.
        if (HasFatalFailure()) {
            return;
        }
        went_through += marked ? 1 : 0;
    }
    if (went_through == 0 && emulated) {
        // Under an emulator the tool runs some fifty times slower than the
        // swapper, and a raced mark may never find a still moment: one with
        // the swapper held shows that a mark can go through at all.
        run_once(true);
        // A fatal failure has already been reported with its cause, so it is let through here
        // instead of adding a misleading second message.
        EXPECT_TRUE(HasFatalFailure() || marked)
            << "none of " << runs << " marks went through, not even with the swapper held";
        return;
    }
    EXPECT_GT(went_through, 0) << "none of " << runs << " marks went through: the race proved nothing";
}

// What the two names hold after a run must be `expected` (in kind_of's
// letters, in order).
std::function<std::string(const std::string &)> holding(const char *first, const char *second, const char *expected)
{
    // The swapper may have stopped with the names either way round, so the two letters are sorted
    // before comparing: "BA" and "AB" both give "AB". The expected text must therefore be in byte
    // order too. A lost or damaged file shows as "?", as in "?A". The pointers are captured as
    // they are, so callers have to pass string literals or text that lives as long.
    return [first, second, expected](const std::string &dir) {
        const std::string left = kind_of(dir + "/att/" + first);
        const std::string right = kind_of(dir + "/att/" + second);
        const std::string got = left < right ? left + right : right + left;
        return got == expected ? std::string() : "the names hold " + got + ", not " + expected;
    };
}

// OUTPUT's name or a directory on its way swapped for a link.
std::vector<Race> output_races()
{
    // The names are given no check here: what counts is that victim/ stays as it was, which the
    // test compares after each run. There is no reset either, since input.zip is only read and a
    // new output may simply replace the last one.
    return {
        {"OutputDirectorySwappedForALink",
         [](const std::string &dir) {
             // The parent directory is nobody's too, since out and trap are exchanged inside it.
             nobody_directory(dir + "/att/shared");
             nobody_directory(dir + "/att/shared/out");
             nobody_link("../../victim", dir + "/att/shared/trap");
         },
         "shared/out",
         "shared/trap",
         {"mark", "-o", "att/shared/out/new.app", "input.zip"},
         nullptr,
         nullptr},
        {"OutputSwappedForALink",
         [](const std::string &dir) {
             // An output has to exist from the start: an exchange needs both names, and the mark
             // then replaces a file instead of creating one.
             write_file(dir + "/att/out.app", text("nobody's old output"));
             own_by_nobody(dir + "/att/out.app");
             nobody_link("../victim/secret.txt", dir + "/att/trap.app");
         },
         "out.app",
         "trap.app",
         {"mark", "-o", "att/out.app", "input.zip"},
         nullptr,
         nullptr,
         nullptr},
        // Root's own link, read once and checked as root's, would be
        // another's by the time a second lookup read it.
        {"OutputSwappedForRootsLinkAndAnotherUsersLink",
         [](const std::string &dir) {
             write_file(dir + "/att/out.app", text("nobody's old output"));
             own_by_nobody(dir + "/att/out.app");
             nobody_link("../victim/secret.txt", dir + "/att/trap.app");
             // Stays root's, unlike trap.app beside it. The third name is swapped with the second,
             // so both links come by turns to stand at out.app.
             make_symlink("plain.app", dir + "/att/root.app");
         },
         "out.app",
         "trap.app",
         {"mark", "-o", "att/out.app", "input.zip"},
         nullptr,
         nullptr,
         "root.app"},
        {"OutputInADirectorySwappedForALink",
         [](const std::string &dir) {
             nobody_directory(dir + "/att/sub");
             // Leads to a directory and not to a file: a mark that followed it would create
             // out.app inside victim/, and the listing of root's files would have one name more.
             nobody_link("../victim", dir + "/att/trap");
         },
         "sub",
         "trap",
         {"mark", "-o", "att/sub/out.app", "input.zip"},
         nullptr,
         nullptr},
    };
}

// FILE's directory, or FILE itself, swapped for a link or another file.
std::vector<Race> file_races()
{
    // Here the mark replaces its input, so each race has a reset that makes the archive unmarked
    // again. As the swapper can stop either way round, a reset first finds out which name holds
    // what and writes to that one.
    return {
        {"FileDirectorySwappedForALink",
         [](const std::string &dir) {
             nobody_directory(dir + "/att/sub");
             rewrite_as(dir + "/att/sub/app.zip", dir + "/seed.zip");
             nobody_link("../victim", dir + "/att/trap");
         },
         "sub",
         "trap",
         {"mark", "att/sub/app.zip"},
         nullptr,
         [](const std::string &dir) {
             // Writing to sub/app.zip while sub is the link would change victim/app.zip, and the
             // test would blame the tool for its own reset.
             const std::string sub = S_ISDIR(mode_of(dir + "/att/sub")) ? "/att/sub" : "/att/trap";
             rewrite_as(dir + sub + "/app.zip", dir + "/seed.zip");
         }},
        {"FileExchangedWithAnotherArchive",
         [](const std::string &dir) {
             rewrite_as(dir + "/att/app.zip", dir + "/seed.zip");
             // The source is the archive made by SetUp in the test's directory; only this copy
             // below att/ takes part in the race.
             rewrite_as(dir + "/att/other.zip", dir + "/other.zip");
         },
         "app.zip",
         "other.zip",
         {"mark", "att/app.zip"},
         holding("app.zip", "other.zip", "AB"),
         [](const std::string &dir) {
             for (const char *name : {"/att/app.zip", "/att/other.zip"}) {
                 const std::string path = dir + name;
                 // Either archive may have stood at app.zip when the mark ran, so both are
                 // rewritten, each as the kind it holds now. Going by the names instead could swap
                 // their contents and would hide an archive that got lost.
                 rewrite_as(path, dir + (kind_of(path) == "A" ? "/seed.zip" : "/other.zip"));
             }
         }},
        {"FileExchangedWithAFifo",
         [](const std::string &dir) {
             rewrite_as(dir + "/att/app.zip", dir + "/seed.zip");
             ASSERT_EQ(mkfifo((dir + "/att/pipe").c_str(), 0644), 0);
             // Given to nobody like the archive, so the two names differ in the kind of file and
             // not in their owner.
             own_by_nobody(dir + "/att/pipe");
         },
         "app.zip",
         "pipe",
         {"mark", "att/app.zip"},
         holding("app.zip", "pipe", "AF"),
         [](const std::string &dir) {
             // Must pick the regular file, as opening the FIFO to write would wait for a reader
             // that does not come.
             const std::string path = dir + (is_regular(dir + "/att/app.zip") ? "/att/app.zip" : "/att/pipe");
             rewrite_as(path, dir + "/seed.zip");
         }},
        {"FileSwappedForItsOwnLink",
         [](const std::string &dir) {
             rewrite_as(dir + "/att/real.zip", dir + "/seed.zip");
             // Points at a real archive of root's, so a mark that followed it would succeed and be
             // noticed only by the changed bytes in victim/.
             nobody_link("../victim/app.zip", dir + "/att/other.zip");
         },
         "real.zip",
         "other.zip",
         {"mark", "att/real.zip"},
         holding("real.zip", "other.zip", "AL"),
         [](const std::string &dir) {
             // The same choice as for the FIFO, with more at stake: writing through the link would
             // change root's archive.
             const std::string path = dir + (is_regular(dir + "/att/real.zip") ? "/att/real.zip" : "/att/other.zip");
             rewrite_as(path, dir + "/seed.zip");
         }},
    };
}

// A directory on the way of a path's ".." swapped with one of nobody's in
// root's sticky victim/pub: going up from there would lead into victim/.
void dot_dot_setup(const std::string &dir)
{
    nobody_directory(dir + "/att/a");
    nobody_directory(dir + "/att/a/b");
    make_directories(dir + "/victim/pub");
    // A separate chmod, because the mode given when a directory is made is cut by the umask. With
    // the sticky bit nobody can rename its own b in here but not what belongs to others.
    ASSERT_EQ(chmod((dir + "/victim/pub").c_str(), 01777), 0);
    nobody_directory(dir + "/victim/pub/b");
    rewrite_as(dir + "/att/x.zip", dir + "/seed.zip");
    // The file that a wrong turn would reach: once b has moved to victim/pub, two steps up end in
    // victim/, and x.zip there has the same name as the one the path means in att/.
    copy_file(dir + "/seed.zip", dir + "/victim/x.zip", 0600);
}

std::vector<Race> dot_dot_races()
{
    // Both races swap the same two directories and differ in what the path names: an existing
    // archive to replace, or an output to create. Only the first needs a reset, for att/x.zip; in
    // the second a stray out.app in victim/ would show in the listing.
    return {
        {"DotDotOfFileDirectorySwappedIntoAnotherTree",
         dot_dot_setup,
         "a/b",
         "../victim/pub/b",
         {"mark", "att/a/b/../../x.zip"},
         nullptr,
         [](const std::string &dir) { rewrite_as(dir + "/att/x.zip", dir + "/seed.zip"); }},
        {"DotDotOfOutputDirectorySwappedIntoAnotherTree",
         dot_dot_setup,
         "a/b",
         "../victim/pub/b",
         {"mark", "-o", "att/a/b/../../out.app", "input.zip"},
         nullptr,
         nullptr},
    };
}

// Joins the three lists into the parameters of the one test. A new race belongs in one of those
// lists; its name must differ from the names in the other two.
std::vector<Race> races()
{
    std::vector<Race> all = output_races();
    const std::vector<Race> on_file = file_races();
    all.insert(all.end(), on_file.begin(), on_file.end());
    const std::vector<Race> going_up = dot_dot_races();
    all.insert(all.end(), going_up.begin(), going_up.end());
    return all;
}

// Each race becomes a test of its own, with a fixture, directories and swapper of its own, so one
// race cannot disturb the files of the next. The last argument names it after its row instead of
// its index.
INSTANTIATE_TEST_SUITE_P(Races, NamesSwappedByAnotherUser, testing::ValuesIn(races()),
                         [](const testing::TestParamInfo<Race> &row) { return std::string(row.param.name); });

}  // namespace
