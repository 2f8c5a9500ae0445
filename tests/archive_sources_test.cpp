// molvane-archive create with several SOURCEs as a process: DIRs and
// NAME=PATHs merged into one sorted archive, --files-from (with --null, from
// standard input, from another working directory), --exclude and
// --dry-run. Every archive made is read by every reader at hand against the
// tree it stands for, built apart as one directory ("staged"), and is the
// very archive create makes of that one directory.
#include "archive_readers.h"

#include <cctype>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace test_support;

namespace {

// A row gives one create command line and what must come of it, whether it succeeds or is refused.
// check_row runs setup, then the command twice, first with --dry-run and then for real, and holds
// both runs to the same status and err. Where status is 0, the archive's entries are compared with
// names, and the archive itself with the one made of staged/. Rows are filled in by position, so a
// new field belongs at the end, with a default.
struct SourcesCase {
    std::string name;
    std::string setup;    // run by sh in the test's directory
    std::string command;  // run by sh there: create's arguments after -o "$OUT"
    // In these tables 2 goes with an error that ends in the usage text, 1 with the other refusals.
    // The same mistake can give either: /abs=x on the command line is 2, while /abs=y read from a
    // list is 1, reported with its line number and without the usage.
    int status;
    std::string err;              // create's standard error
    // One entry a line, directories with a / at the end. An implied directory is listed too:
    // bin/app=build/app gives bin/ and then bin/app. Refused rows leave this empty, since
    // check_row returns before it looks.
    std::string names = {};       // the entries in order
    // Must reproduce execute bits and links as well as names and contents, because the archive
    // made of staged/ has to equal the row's archive byte for byte; hence cp -p or cp -a where
    // those matter.
    std::string staged = {};      // sh: builds staged/, the same tree as one directory
    std::string no_extract = {};  // a reader whose extraction is not compared, and why
    // Needed where a name holds a newline: the archive stores the raw byte, but the dry run prints
    // it as a backslash and an n, so that one entry stays on one line.
    std::string dry_names = {};   // what --dry-run prints, where not `names`
};

// GoogleTest finds this by argument-dependent lookup and prints a row by its name, not as a dump
// of the object's bytes.
void PrintTo(const SourcesCase &row, std::ostream *out)
{
    *out << row.name;
}

const std::string prefix = "molvane-archive: ";

// Rows for merging SOURCEs and for reading them from lists. Two different things under one name
// are refused (f=a f=b), but one file reached twice under the same name is stored once (tree
// f=tree/f f=./tree/f). Directories of one name merge: one/lib/a and two/lib/b give a single lib/
// holding a and b.
std::vector<SourcesCase> source_cases()
{
    // Non-ASCII names are written in octal for the shell's printf, as POSIX printf defines octal
    // escapes but not \x; the expected names hold the same bytes as C++ hex escapes. In a clash
    // between a file and a directory the message puts the file first, whatever the order given:
    // "one two" yields "two/x and one/x/". An implied directory has no PATH of its own, so the
    // whole SOURCE a/b=g is named instead.
    return {
        {"a file given a NAME, its directory implied", "mkdir build && echo code >build/app && chmod 755 build/app",
         "bin/app=build/app", 0, "", "bin/\nbin/app\n", "mkdir -p staged/bin && cp -p build/app staged/bin/app"},
        {"a directory given a NAME: its contents under NAME/",
         "mkdir -p res/img && echo i >res/img/a.png && echo t >res/t.txt", "share/res=res", 0, "",
         "share/\nshare/res/\nshare/res/img/\nshare/res/img/a.png\nshare/res/t.txt\n",
         "mkdir -p staged/share && cp -a res staged/share/res"},
        {"two directories merged at the top",
         "mkdir -p one/lib two/lib && echo a >one/lib/a && echo b >two/lib/b && echo c >one/c", "two one", 0, "",
         "c\nlib/\nlib/a\nlib/b\n", "mkdir staged && cp -a one/. two/. staged/"},
        {"two directories under one name, beside a DIR",
         "mkdir -p one two top && echo a >one/a && echo b >two/b && echo t >top/lib-t", "lib=one top lib=two", 0, "",
         "lib-t\nlib/\nlib/a\nlib/b\n", "mkdir -p staged/lib && cp -a one/. two/. staged/lib/ && cp top/lib-t staged/"},
        {"one file name from two sources: refused, both named", "mkdir -p one two && echo a >one/f && echo b >two/f",
         "one two", 1, prefix + "cannot archive one/f and two/f: both would be stored as f\n"},
        {"a file and a directory of one name: refused, both named", "mkdir -p one/x two && echo b >two/x", "one two", 1,
         prefix + "cannot archive two/x and one/x/: both would be stored as x\n"},
        {"a file where a NAME implies a directory: refused", "echo f >f && echo g >g", "a=f a/b=g", 1,
         prefix + "cannot archive f and a/b=g: both would be stored as a\n"},
        {"a NAME given twice to two files: refused", "echo a >a && echo b >b", "f=a f=b", 1,
         prefix + "cannot archive a and b: both would be stored as f\n"},
        {"the same file from a DIR and by NAME twice: stored once", "mkdir tree && echo a >tree/f",
         "tree f=tree/f f=./tree/f", 0, "", "f\n", "mkdir staged && cp tree/f staged/"},
        {"names with spaces and UTF-8",
         "mkdir 'my dir' && echo s >'my dir/a b' && printf u >\"$(printf 'caf\\303\\251')\"",
         "'docs/my files=my dir' \"$(printf '\\303\\274/caf\\303\\251')=$(printf 'caf\\303\\251')\"", 0, "",
         "docs/\ndocs/my files/\ndocs/my files/a b\n\xc3\xbc/\n\xc3\xbc/caf\xc3\xa9\n",
         "mkdir -p staged/docs \"staged/$(printf '\\303\\274')\" && cp -a 'my dir' 'staged/docs/my files' && "
         "cp \"$(printf 'caf\\303\\251')\" \"staged/$(printf '\\303\\274')/\""},
        {"a link given a NAME is stored as a link; with a / after PATH, followed",
         "mkdir -p lib real && echo so >lib/libx.so.1 && ln -s libx.so.1 lib/libx.so && echo r >real/r && "
         "ln -s real alias",
         "lib/libx.so=lib/libx.so lib/libx.so.1=lib/libx.so.1 res=alias/", 0, "",
         "lib/\nlib/libx.so\nlib/libx.so.1\nres/\nres/r\n",
         "mkdir staged && cp -a lib staged/ && cp -a real staged/res"},
        {"a DIR whose path holds =, given with ./", "mkdir a=b && echo x >a=b/x", "./a=b", 0, "", "x\n",
         "mkdir staged && cp a=b/x staged/"},
        {"an absolute NAME: refused", "", "/abs=x", 2, prefix + "SOURCE /abs=x: its NAME is absolute\n" + usage},
        {"a .. in a NAME: refused", "", "a/../b=x", 2,
         prefix + "SOURCE a/../b=x: its NAME holds a '..' component\n" + usage},
        {"an empty component in a NAME: refused", "", "a//b=x", 2,
         prefix + "SOURCE a//b=x: its NAME holds an empty component\n" + usage},
        {"a . in a NAME: refused", "", "a/.=x", 2, prefix + "SOURCE a/.=x: its NAME holds a '.' component\n" + usage},
        {"a missing PATH, named", "", "lib=missing", 1, prefix + "cannot read missing: No such file or directory\n"},
        {"a FIFO given a NAME: refused", "mkfifo pipe", "p=pipe", 1,
         prefix + "cannot archive pipe: it is a FIFO; only files, directories and symbolic links are archived\n"},
        {"--files-from: one SOURCE a line, empty lines skipped",
         "mkdir build res && echo c >build/app && echo r >res/r && printf 'bin/app=build/app\\n\\nres\\n' >list",
         "--files-from list", 0, "", "bin/\nbin/app\nr\n",
         "mkdir -p staged/bin && cp build/app staged/bin/ && cp res/r staged/"},
        {"--files-from with --null: a NAME holding a newline", "echo n >f && printf 'odd\\nname=f\\0' >list",
         "--null --files-from list", 0, "", "odd\nname\n", "mkdir staged && cp f \"staged/$(printf 'odd\\nname')\"",
         "unzip: unzip drops control bytes from the names it makes", "odd\\nname\n"},
        {"the same list without --null: the newline ends a SOURCE", "echo n >f && printf 'odd\\nname=f\\0' >list",
         "--files-from list", 1, prefix + "the list list, line 2: a NUL byte in a line (use --null)\n"},
        {"--files-from - reads standard input, beside SOURCEs given", "mkdir tree && echo t >tree/t && echo s >s",
         "tree --files-from - <<'EOF'\nextra/s=s\nEOF", 0, "", "extra/\nextra/s\nt\n",
         "mkdir -p staged/extra && cp s staged/extra/ && cp tree/t staged/"},
        {"--files-from: relative PATHs from the working directory, not the list's",
         "mkdir -p cwd/data lists/data && echo d >cwd/data/d && echo wrong >lists/data/w && "
         "printf 'data=data\\n' >lists/list",
         "--files-from ../lists/list", 0, "", "data/\ndata/d\n", "mkdir -p staged && cp -a cwd/data staged/"},
        {"--files-from a pipe", "echo p >p", "--files-from <(echo p=p)", 0, "", "p\n", "mkdir staged && cp p staged/"},
        {"a bad line of a list: named by its number", "printf 'ok=x\\n/abs=y\\n' >list", "--files-from list", 1,
         prefix + "the list list, line 2: SOURCE /abs=y: its NAME is absolute\n"},
        {"a list that is missing", "", "--files-from nothing", 1,
         prefix + "cannot read the list nothing: No such file or directory\n"},
        {"a list that holds no SOURCE", ": >list", "--files-from list", 1,
         prefix + "no SOURCE given, and the lists given hold none\n"},
    };
}

// Every case runs from the test's directory but the one that says where.
std::string in_directory(const SourcesCase &row)
{
    // Chosen by words in the row's name: renaming that row, or using "working directory" in
    // another, changes where its command runs. The row has data/ in both cwd/ and lists/, with d
    // in one and w in the other, so storing data/d shows which one the relative PATH reached.
    return row.name.find("working directory") != std::string::npos ? "cd cwd && " : "";
}

// Rows for --exclude, matched against the names to be stored and not against the PATHs:
// app/test=missing is dropped by the pattern test before the missing PATH can cause an error, and
// no app/ is left behind either.
std::vector<SourcesCase> exclude_cases()
{
    // Shared by two rows: the same tree gives three entries with '*.o' excluded and all five with
    // a pattern that matches nothing.
    const std::string tree = "mkdir -p src/sub && echo c >src/a.c && echo o >src/a.o && echo o >src/sub/b.o && "
                             "echo h >src/sub/b.h";
    return {
        {"*.o, in every directory", tree, "--exclude '*.o' src", 0, "", "a.c\nsub/\nsub/b.h\n",
         "mkdir -p staged/sub && cp src/a.c staged/ && cp src/sub/b.h staged/sub/"},
        {".git, as any component",
         "mkdir -p src/.git/objects src/lib/.git && echo x >src/.git/objects/o && echo y >src/lib/.git/z && "
         "echo k >src/lib/k",
         "--exclude .git src", 0, "", "lib/\nlib/k\n", "mkdir -p staged/lib && cp src/lib/k staged/lib/"},
        {"build/**: what is under build at the top, not build itself",
         "mkdir -p src/build/x src/a/build && echo 1 >src/build/x/1 && echo 2 >src/a/build/2",
         "--exclude 'build/**' src", 0, "", "a/\na/build/\na/build/2\nbuild/\n",
         "mkdir -p staged/build && cp -a src/a staged/"},
        {"a directory matched is not walked: a FIFO and an unreadable file inside it do not stop the run",
         "mkdir -p src/cache/deep && mkfifo src/cache/fifo && echo s >src/cache/secret && chmod 000 src/cache/secret "
         "&& chmod 000 src/cache/deep && echo k >src/keep",
         "--exclude cache src", 0, "", "keep\n", "mkdir staged && cp src/keep staged/"},
        {"a pattern that matches nothing", tree, "--exclude '*.nothing' src", 0, "",
         "a.c\na.o\nsub/\nsub/b.h\nsub/b.o\n", "cp -a src staged"},
        {"anchored with a leading /, and **/ as no directory or several",
         "mkdir -p src/sub src/docs/x/y && echo t >src/top && echo t >src/sub/top && echo a >src/docs/a.tmp && "
         "echo b >src/docs/x/y/b.tmp && echo k >src/docs/keep",
         "--exclude /top --exclude 'docs/**/*.tmp' src", 0, "", "docs/\ndocs/keep\ndocs/x/\ndocs/x/y/\nsub/\nsub/top\n",
         "mkdir -p staged/docs/x/y staged/sub && cp src/docs/keep staged/docs/ && cp src/sub/top staged/sub/"},
        {"* does not cross a /", "mkdir -p src/a/b && echo x >src/a/x.o && echo y >src/a/b/y.o",
         "--exclude 'a/*.o' src", 0, "", "a/\na/b/\na/b/y.o\n", "mkdir -p staged/a/b && cp src/a/b/y.o staged/a/b/"},
        {"a / at the end matches directories only",
         "mkdir -p src/out src/lib && echo o >src/out/o && echo f >src/lib/out", "--exclude out/ src", 0, "",
         "lib/\nlib/out\n", "mkdir -p staged/lib && cp src/lib/out staged/lib/"},
        {"sets, ? and an escaped *", "mkdir src && cd src && touch a1 b2 c3 d e5 '*' x",
         "--exclude '[ab][0-9]' --exclude '[!a-c]?' --exclude '\\*' src", 0, "", "c3\nd\nx\n",
         "mkdir staged && touch staged/c3 staged/d staged/x"},
        {"a NAME the excludes match: its PATH is not even read", "mkdir src && echo k >src/k",
         "--exclude test src app/test=missing", 0, "", "k\n", "mkdir staged && cp src/k staged/"},
        {"excludes apply to the names of the sources merged, from a list",
         "mkdir -p one/lib two && echo a >one/lib/a.o && echo b >one/lib/b && echo c >two/c.o && "
         "printf 'one\\0lib=two\\0' >list",
         "--exclude '*.o' --null --files-from list", 0, "", "lib/\nlib/b\n",
         "mkdir -p staged/lib && cp one/lib/b staged/lib/"},
        {"everything excluded: refused as empty", "mkdir src && echo o >src/a.o", "--exclude '*.o' src", 1,
         prefix + "cannot archive src: it holds nothing, and an application archive needs one entry at least\n"},
        {"an empty pattern: a usage error", "", "--exclude '' src", 2, prefix + "--exclude needs a value\n" + usage},
        {"a pattern of / alone: a usage error", "", "--exclude / src", 2,
         prefix + "--exclude takes a pattern, not '/'\n" + usage},
        {"--null without a list: a usage error", "", "--null src", 2, prefix + "--null needs --files-from\n" + usage},
    };
}

// Fixture for the two tables and for the plain tests below; the tables share check_row, so merging
// and excluding are held to the same checks.
class ArchiveSources : public ArchiveReading {
protected:
    // Runs create by bash (for <(...) and here-documents), -o "$OUT" before
    // the row's arguments.
    Outcome create_with(const std::string &script, const std::string &output) const
    {
        // The path reaches the script as a variable, so the script text needs no quoting for it,
        // and "$OUT" still names the same file.
        return shell("bash " + script, {"OUT=" + output});
    }

    // The order matters: the scripts must exist before the listing is taken, and both runs must be
    // compared with that listing before staged/ and staged.zip add files. A failed ASSERT leaves
    // this method only, so a test that calls it should have nothing after the call that depends on
    // it.
    void check_row(const SourcesCase &row)
    {
        const Outcome setup = shell(row.setup.empty() ? "true" : row.setup);
        ASSERT_TRUE(setup.exited_with(0)) << setup.describe();
        const std::string archive = dir / "app.zip";
        // exec replaces bash with the tool, so the status seen is the tool's own.
        const std::string run = in_directory(row) + "exec \"$TOOL\" create -o \"$OUT\" ";
        // --dry-run goes ahead of the row's arguments because a command may end in a
        // here-document: anything appended would fall after its EOF line. Here-documents and
        // <(...) are part of the script, so each of the two runs gets a fresh input and the dry
        // run does not use up the other's.
        write_file(dir / "dry.sh", run + "--dry-run " + row.command + "\n");
        write_file(dir / "run.sh", run + row.command + "\n");
        // Taken after setup and after both scripts are written, so that a difference later can
        // come only from a run of create.
        const std::vector<std::string> before = listing(dir.path());
        // The dry run first: it says what the run will do, and leaves nothing.
        const Outcome dry = create_with("dry.sh", archive);
        // Refusals must come alike from the dry run, with the same status and the same message,
        // not just from the run that writes.
        EXPECT_TRUE(dry.exited_with(row.status)) << dry.describe();
        EXPECT_EQ(dry.err, row.err);
        EXPECT_EQ(listing(dir.path()), before) << "a dry run leaves nothing";
        const Outcome outcome = create_with("run.sh", archive);
        EXPECT_TRUE(outcome.exited_with(row.status)) << outcome.describe();
        EXPECT_EQ(outcome.err, row.err);
        // Names go to standard output in the dry run alone; the real run prints nothing there.
        EXPECT_EQ(outcome.out, "");
        // A refused row has no archive to read and no staged command to run.
        if (row.status != 0) {
            EXPECT_EQ(listing(dir.path()), before) << "a refusal leaves nothing";
            return;
        }
        std::string names;
        tree_in_libzip(archive, names);
        EXPECT_EQ(names, row.names);
        // Compared with the names read back from the archive, so the dry run is held to what was
        // stored and not only to what the row expects.
        EXPECT_EQ(dry.out, row.dry_names.empty() ? names : row.dry_names) << "the dry run lists what the run stores";
        EXPECT_TRUE(runner_accepts(archive));
        // Runs from the test's directory even for the row whose create ran in cwd/, which is why
        // that row copies from cwd/data.
        const Outcome staged = shell(row.staged);
        ASSERT_TRUE(staged.exited_with(0)) << staged.describe();
        // A single DIR, with no NAMEs, merging or excludes, serves as the plain case to compare
        // with. mkdir and cp give staged/ new modification times, so equal bytes also rely on
        // those times not reaching the archive.
        ASSERT_TRUE(tool_run({"create", "-o", "staged.zip", "staged"}).exited_with(0));
        // EXPECT_TRUE on the comparison, rather than EXPECT_EQ, keeps a failure from printing two
        // whole archives.
        EXPECT_TRUE(read_file(archive) == read_file(dir / "staged.zip")) << "not the archive of the one directory";
        EXPECT_EQ(readers_disagree(archive, dir / "staged", row.no_extract, false), "");
    }

    // Some tests leave files and directories with mode 000; a directory like that cannot be
    // entered or emptied by an ordinary user, so access is given back before the test's directory
    // is cleared. GoogleTest calls this after a failed ASSERT too. X adds execute to directories
    // without making every plain file executable.
    void TearDown() override { shell("chmod -R u+rwx . 2>/dev/null; true"); }
};

class SourcesTable : public ArchiveSources, public testing::WithParamInterface<SourcesCase> {};

TEST_P(SourcesTable, MergesTheSourcesAsEveryReaderReadsThem)
{
    check_row(GetParam());
}

// A class of its own, because GoogleTest runs each TEST_P of a fixture with every table
// instantiated for that fixture; sharing SourcesTable would run both sets of rows under both
// tests.
class ExcludesTable : public ArchiveSources, public testing::WithParamInterface<SourcesCase> {};

TEST_P(ExcludesTable, LeavesOutWhatThePatternsMatch)
{
    check_row(GetParam());
}

// GoogleTest requires the names row_name gives to be unique within one instantiation. The prefix
// Table can serve twice because the fixture's name follows it.
INSTANTIATE_TEST_SUITE_P(Table, SourcesTable, testing::ValuesIn(source_cases()), row_name<SourcesCase>);
INSTANTIATE_TEST_SUITE_P(Table, ExcludesTable, testing::ValuesIn(exclude_cases()), row_name<SourcesCase>);

// The same set of names, contents, execute bits and link targets makes the
// same bytes, as one DIR or as NAME=PATHs in any order, on the command line
// or in a list.
TEST_F(ArchiveSources, SameBytesWhateverTheSourcesOrder)
{
    ASSERT_TRUE(shell(mixed_tree).exited_with(0));
    ASSERT_TRUE(tool_run({"create", "-o", "reference.zip", "tree"}).exited_with(0));
    const std::string reference = read_file(dir / "reference.zip");
    const std::string u = "\xc3\xbc";
    // Together these stand for the whole of tree/. No source gives lib/ or share/ themselves, so
    // their entries have to be implied by the NAMEs and still come out as they do in the
    // reference. The orders below index this list from 0 to 6.
    const std::vector<std::string> set = {"bin=tree/bin",
                                          "lib/big=tree/lib/big",
                                          "lib/empty=tree/lib/empty",
                                          "share/numbers=tree/share/numbers",
                                          "share/link=tree/share/link",
                                          "share/" + u + "=tree/share/" + u,
                                          "share/tiny=tree/share/tiny"};
    std::string list;
    // Written backwards, so the list is also in an order of its own. The '\0' is added as a
    // character; as a string literal it would add nothing and the SOURCEs would run together.
    for (auto name = set.rbegin(); name != set.rend(); ++name) {
        list += *name + '\0';
    }
    write_file(dir / "list", list);
    // The third order also fixes --jobs at 1, so the bytes may not depend on the number of jobs.
    // The last gives files both through tree and by NAME, plus junk.o, which --exclude takes out
    // again; it can equal the reference only while mixed_tree makes no name ending in .o, since
    // the reference is made without excludes.
    const std::vector<std::vector<std::string>> orders = {
        set,
        {set[6], set[5], set[4], set[3], set[2], set[1], set[0]},
        {set[3], set[0], set[5], set[2], set[6], set[1], set[4], "--jobs", "1"},
        {"--null", "--files-from", "list"},
        {"tree", "bin/run=tree/bin/run", "lib=tree/lib", "junk.o=tree/share/tiny", "--exclude", "*.o"},
    };
    for (const std::vector<std::string> &order : orders) {
        // The first argument differs in every order, so it is enough to tell which one failed.
        SCOPED_TRACE(order.front());
        std::vector<std::string> args = {"create", "-o", "again.zip"};
        args.insert(args.end(), order.begin(), order.end());
        const Outcome outcome = tool_run(args);
        ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
        EXPECT_TRUE(read_file(dir / "again.zip") == reference) << "the bytes differ";
        // Each order has to make the file anew; otherwise a run that wrote nothing would pass on
        // the archive left by the one before.
        unlink((dir / "again.zip").c_str());
    }
    // Whole directories under their own names rebuild the tree, so the result can be checked
    // against tree itself, with no reader excused from extraction.
    ASSERT_TRUE(
        tool_run({"create", "-o", "again.zip", "share=tree/share", "bin=tree/bin", "lib=tree/lib"}).exited_with(0));
    EXPECT_EQ(readers_disagree(dir / "again.zip", dir / "tree", "", false), "");
}

// A dry run opens every file as the run would: what cannot be read is
// refused alike, and nothing is left.
TEST_F(ArchiveSources, DryRunRefusesWhatTheRunRefuses)
{
    // Root can read a file whatever its mode, so as root the tool is run under another uid;
    // otherwise the refusal would not happen.
    const bool root = geteuid() == 0;
    if (root && !user_exists_here(nobody)) {
        GTEST_SKIP() << "as root, needs a uid for nobody, who cannot read the file";
    }
    // The directory is handed over as well, so that the other user could write app.zip there and
    // the unreadable file is the one cause of failure. tree is made by root after that and needs
    // its own chown. Owning secret does not help the user: mode 000 denies the owner too. The uid
    // spelled out here has to be the one nobody stands for.
    ASSERT_TRUE(shell(std::string(root ? "chown 65534:65534 . && " : "") +
                      "mkdir tree && echo a >tree/a && echo s >tree/secret && chmod 000 tree/secret" +
                      (root ? " && chown -R 65534:65534 tree" : ""))
                    .exited_with(0));
    const std::optional<uid_t> user = root ? std::optional<uid_t>(nobody) : std::nullopt;
    const std::vector<std::string> before = listing(dir.path());
    const std::vector<std::vector<std::string>> runs = {{"create", "--dry-run", "-o", "app.zip", "tree"},
                                                        {"create", "-o", "app.zip", "tree"}};
    // Both runs are compared with the one listing taken before them, so a file left by the dry run
    // would show up in the second pass as well.
    for (const std::vector<std::string> &args : runs) {
        const Outcome outcome = tool_run(args, {}, user);
        EXPECT_TRUE(outcome.exited_with(1)) << outcome.describe();
        EXPECT_EQ(outcome.err, prefix + "cannot archive tree/secret: Permission denied\n");
        EXPECT_EQ(listing(dir.path()), before);
    }
}

// OUTPUT may lie inside none of the sources, nor be one of them.
TEST_F(ArchiveSources, RefusesOutputInsideAnySource)
{
    // res/out exists beforehand, so a missing directory cannot be the reason for the refusal, and
    // old.zip has known contents to check at the end.
    ASSERT_TRUE(shell("mkdir -p tree res/out && echo t >tree/t && echo r >res/r && echo old >old.zip").exited_with(0));
    // The first row puts OUTPUT inside the second source, so checking the first alone would not
    // do; its message names the PATH res, not the NAME share. In the second OUTPUT is itself a
    // source, and the third expects the refusal from a dry run too.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{"-o", "res/out/app.zip", "tree", "share=res"},
         "cannot write res/out/app.zip: it lies inside res, which is being archived"},
        {{"-o", "old.zip", "tree", "old.zip=old.zip"}, "cannot write old.zip: it is old.zip, which is being archived"},
        {{"--dry-run", "-o", "res/app.zip", "res"},
         "cannot write res/app.zip: it lies inside res, which is being archived"},
    };
    for (const auto &row : rows) {
        std::vector<std::string> args = {"create"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const Outcome outcome = tool_run(args);
        EXPECT_TRUE(outcome.exited_with(1)) << outcome.describe();
        EXPECT_EQ(outcome.err, prefix + row.err + "\n");
        EXPECT_EQ(outcome.out, "");
    }
    // The refusal has to come before anything is written: no partial file in res/out, and old.zip
    // neither emptied nor replaced.
    EXPECT_EQ(listing(dir / "res/out"), std::vector<std::string>{});
    EXPECT_TRUE(read_file(dir / "old.zip") == "old\n");
}

}  // namespace
