// molvane-archive create as a process: one table of trees, each archived
// and then read by every reader at hand (libzip, Python's zipfile, unzip,
// bsdtar, 7-Zip) and extracted back to be compared with the tree; the same
// bytes whatever the machine does to the tree's times, owners, modes and
// order, the time zone, the umask and the thread count; and root archiving
// a tree that nobody is rearranging meanwhile.
#include "archive_readers.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zip.h>

using namespace test_support;

namespace {

constexpr bool emulated = UNDER_EMULATOR != 0;
constexpr unsigned piece = 4U << 20U;  // create's split size
const std::string only_these = "; only files, directories and symbolic links are archived\n";

struct TreeCase {
    std::string name;
    std::string setup;            // run by sh in the test's directory, where tree/ is
    int status;                   // create's exit status
    std::string err;              // its standard error
    std::string names = {};       // the entries in order, where given
    std::string no_extract = {};  // a reader whose extraction is not compared, and why
    bool needs_root = false;
    bool as_nobody = false;
    bool huge = false;  // only read, not extracted: gigabytes
    // Under emulation each reader reads every entry and lists them, rather
    // than extract them: tens of thousands of files, the readers' own work.
    bool listed_when_emulated = false;
    std::vector<std::string> options = {};  // before -o
    std::string output = "app.zip";
    // Each reader lists, not extracts: tens of thousands of files; of a huge
    // row, unzip lists the directory without reading the gigabytes.
    bool listed = false;
};

// A row, changed by `change`.
template <typename Change> TreeCase row_with(TreeCase row, Change change)
{
    change(row);
    return row;
}

// gtest names a failing row by this.
void PrintTo(const TreeCase &row, std::ostream *out)
{
    *out << row.name;
}

const std::string text_of_length = "yes 'a line of text that deflates well' | head -c ";
const std::string linked_in = "molvane-archive: cannot archive tree/linked: it has 2 names, in a directory that "
                              "another user may write or owns, who may have linked it there; copy it instead\n";

std::vector<TreeCase> tree_cases()
{
    const std::string &text = text_of_length;
    return {
        {"empty DIR", "", 1,
         "molvane-archive: cannot archive tree: it holds nothing, and an application archive needs one entry at "
         "least\n"},
        {"one file", "echo hello >tree/hello", 0, "", "hello\n"},
        {"nested directories, sorted bytewise by stored name",
         "mkdir -p tree/a/b/c tree/a-c && echo x >tree/a/b/c/d && echo y >tree/a/z && echo z >tree/a-c/f && "
         "echo w >tree/B",
         0, "", "B\na-c/\na-c/f\na/\na/b/\na/b/c/\na/b/c/d\na/z\n"},
        {"empty files and empty directories", "mkdir -p tree/e tree/f/g && : >tree/empty && : >tree/f/empty", 0, "",
         "e/\nempty\nf/\nf/empty\nf/g/\n"},
        {"execute bits, and no other mode bit",
         "echo a >tree/run && chmod 4751 tree/run && echo b >tree/plain && chmod 600 tree/plain && "
         "mkdir tree/d && chmod 700 tree/d && echo c >tree/others && chmod 655 tree/others",
         0, "", "d/\nothers\nplain\nrun\n"},
        {"links to a file, to a directory, dangling and absolute, stored as links",
         "echo t >tree/file && mkdir tree/dir && echo u >tree/dir/in && ln -s file tree/to-file && "
         "ln -s dir tree/to-dir && ln -s missing tree/dangling && ln -s /etc/passwd tree/absolute",
         0, "", "absolute\ndangling\ndir/\ndir/in\nfile\nto-dir\nto-file\n",
         "7z: 7-Zip makes an absolute link's target relative to where it extracts"},
        {"names with spaces, UTF-8 and control bytes, stored as they are",
         "printf x >'tree/with space' && printf y >\"tree/$(printf 'caf\\303\\251')\" && "
         "printf z >\"tree/$(printf 'ctl\\001\\nname')\"",
         0, "", "caf\xc3\xa9\nctl\x01\nname\nwith space\n", "unzip: unzip drops control bytes from the names it makes"},
        {"a file of exactly the split size and one of a byte more",
         text + std::to_string(piece) + " >tree/exact && " + text + std::to_string(piece + 1) + " >tree/over", 0, "",
         "exact\nover\n"},
        {"big files in pieces: text deflated, noise in stored blocks",
         text + "20000000 >tree/text && head -c 9000000 /dev/urandom >tree/noise && "
                "head -c 100 /dev/urandom >tree/small-noise",
         0, "", "noise\nsmall-noise\ntext\n"},
        {"a sparse file of 5 GiB: ZIP64 sizes",
         "truncate -s 5G tree/sparse && printf data | dd of=tree/sparse bs=1 seek=3000000000 conv=notrunc "
         "status=none && echo after >tree/z",
         0, "", "sparse\nz\n", "", false, false, true},
        {"70,000 files: ZIP64 end records",
         "mkdir tree/many && cd tree/many && seq -w 70000 | xargs touch && echo last >../z", 0, "", "", "", false,
         false, false, true},
        {"a character device, refused", "echo a >tree/a && mknod tree/null c 1 3", 1,
         "molvane-archive: cannot archive tree/null: it is a character device" + only_these, "", "", true},
        {"a FIFO, refused", "mkdir tree/d && mkfifo tree/d/fifo", 1,
         "molvane-archive: cannot archive tree/d/fifo: it is a FIFO" + only_these},
        {"a socket, refused, with its name escaped",
         "python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind(\"tree/s\\tock\")'", 1,
         "molvane-archive: cannot archive tree/s\\tock: it is a socket" + only_these},
        {"OUTPUT inside DIR, refused", "mkdir tree/out && echo a >tree/a", 1,
         "molvane-archive: cannot write tree/out/app.zip: it lies inside tree, which is being archived\n"},
        {"a file linked in from outside, in a directory another user owns: refused",
         "echo secret >secret && "
         "chmod 600 secret && chown 65534:65534 tree && ln secret tree/linked && echo a >tree/a",
         1, linked_in, "", "", true},
        {"a file with two names in the caller's own directory: archived", "echo a >tree/a && ln tree/a tree/b", 0, "",
         "a\nb\n"},
        {"an unreadable file, refused and named",
         "chown 65534:65534 . tree && echo secret >tree/secret && chmod 000 tree/secret && echo a >tree/a", 1,
         "molvane-archive: cannot archive tree/secret: Permission denied\n", "", "", true, true},
        {"an unreadable directory, refused and named",
         "chown 65534:65534 . tree && mkdir tree/closed && chmod 000 tree/closed", 1,
         "molvane-archive: cannot archive tree/closed/: Permission denied\n", "", "", true, true},
    };
}

// The rows at the edges: who may have linked a file in, where OUTPUT is, the
// end of the archive, UTF-8, the ZIP64 lines, deflate blocks of every kind.
std::vector<TreeCase> edge_tree_cases()
{
    const std::string &text = text_of_length;
    std::vector<TreeCase> rows = {
        {"a file linked in from outside, in a group-writable directory: refused",
         "echo secret >secret && ln secret tree/linked && chmod g+w tree && echo a >tree/a", 1, linked_in},
        {"a big stored file sorted last: nothing after the end record",
         text + "20000000 >tree/a-text && head -c 9000000 /dev/urandom >tree/z-noise", 0, "", "a-text\nz-noise\n"},
        {"a name with an overlong UTF-8 sequence: stored without the UTF-8 flag",
         "printf x >\"tree/$(printf 'over\\340\\200\\257long')\" && printf y >\"tree/$(printf 'caf\\303\\251')\"", 0,
         "", "caf\xc3\xa9\nover\xe0\x80\xaflong\n"},
    };
    rows.push_back(row_with({"a sparse file of 4 GiB less a byte: ZIP64 sizes",
                             "truncate -s 4294967295 tree/sparse && echo after >tree/z", 0, "", "sparse\nz\n", "",
                             false, false, true},
                            [](TreeCase &row) { row.listed = true; }));
    // 8 GiB written: the second file's sizes and offset, and the last one's
    // offset, in the ZIP64 blocks; the directory past 4 GiB.
    rows.push_back(row_with({"two sparse files over 4 GiB stored at level 0: ZIP64 offsets and end records",
                             "truncate -s 4G tree/a && truncate -s 4294967297 tree/b && echo after >tree/z", 0, "",
                             "a\nb\nz\n", "", false, false, true},
                            [](TreeCase &row) {
                                row.options = {"--level", "0"};
                                row.listed = true;
                            }));
    rows.push_back(
        row_with({"OUTPUT directly in DIR, refused", "echo a >tree/a", 1,
                  "molvane-archive: cannot write tree/app.zip: it lies inside tree, which is being archived\n"},
                 [](TreeCase &row) { row.output = "tree/app.zip"; }));
    rows.push_back(row_with(
        {"65,535 entries: ZIP64 end records", "mkdir tree/many && cd tree/many && seq -w 65534 | xargs touch", 0, ""},
        [](TreeCase &row) { row.listed = true; }));
    // Text and noise by turns within each piece: deflate blocks of every
    // kind, and stored ones, before each piece's end.
    for (const char *level : {"1", "9", "12"}) {
        rows.push_back(row_with({std::string("text and noise by turns in pieces, at level ") + level,
                                 "for n in $(seq 40); do yes 'text, and more text' | head -c 150000; "
                                 "head -c 150000 /dev/urandom; done >tree/mix",
                                 0, "", "mix\n"},
                                [level](TreeCase &row) {
                                    row.options = {"--level", level};
                                }));
    }
    return rows;
}

// A little-endian field of `bytes`.
std::uint64_t field_at(const std::string &bytes, std::size_t at, std::size_t length)
{
    std::uint64_t value = 0;
    for (std::size_t byte = length; byte-- > 0;) {
        value = value << 8U | static_cast<unsigned char>(bytes[at + byte]);
    }
    return value;
}

// How the archive's end is not where readers look for it, or empty: the end
// record is the last 22 bytes, without a comment, and where one of its
// counts, or the directory's size or offset, holds the mark that defers it
// to ZIP64, a locator right before it points at a ZIP64 end record.
std::string end_records_unsound(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0 || status.st_size < 42) {
        if (fd >= 0) {
            close(fd);
        }
        return "too short to read";
    }
    const auto read_at = [fd](std::uint64_t at, std::size_t length) {
        std::string bytes(length, '\0');
        return pread(fd, bytes.data(), length, static_cast<off_t>(at)) == static_cast<ssize_t>(length) ? bytes
                                                                                                       : std::string();
    };
    const auto size = static_cast<std::uint64_t>(status.st_size);
    const std::string end = read_at(size - 22, 22);
    const std::string locator = read_at(size - 42, 20);
    std::string problem;
    if (end.rfind("PK\x05\x06", 0) != 0 || field_at(end, 20, 2) != 0) {
        problem = "the last 22 bytes are no end record without a comment";
    } else if (field_at(end, 8, 2) == 0xFFFF || field_at(end, 10, 2) == 0xFFFF || field_at(end, 12, 4) == 0xFFFFFFFF ||
               field_at(end, 16, 4) == 0xFFFFFFFF) {
        if (locator.rfind("PK\x06\x07", 0) != 0) {
            problem = "the end record defers to ZIP64 records, and no locator stands before it";
        } else if (read_at(field_at(locator, 8, 8), 4) != "PK\x06\x06") {
            problem = "the ZIP64 locator points at no ZIP64 end record";
        }
    }
    close(fd);
    return problem;
}

class ArchiveCreate : public ArchiveReading {
protected:
    Outcome create(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                   std::optional<uid_t> user = std::nullopt) const
    {
        std::vector<std::string> all = {"create"};
        all.insert(all.end(), args.begin(), args.end());
        return tool_run(all, env, user);
    }
};

class ArchivedTrees : public ArchiveCreate, public testing::WithParamInterface<TreeCase> {};

TEST_P(ArchivedTrees, ArchivesTheTreeAsEveryReaderReadsIt)
{
    const TreeCase &row = GetParam();
    const bool root = geteuid() == 0 && user_exists_here(nobody);
    if (row.needs_root && !root) {
        GTEST_SKIP() << "needs root, and a uid for nobody";
    }
    if (row.huge && emulated) {
        GTEST_SKIP() << "gigabytes through qemu";
    }
    ASSERT_TRUE(shell("mkdir tree").exited_with(0));
    const Outcome setup = shell(row.setup.empty() ? "true" : row.setup);
    if (!setup.exited_with(0) && row.setup.find("mknod") != std::string::npos) {
        GTEST_SKIP() << "no device can be made here (root of a user namespace): " << setup.err;
    }
    ASSERT_TRUE(setup.exited_with(0)) << setup.describe();
    const std::string output = row.name.rfind("OUTPUT inside", 0) == 0 ? "tree/out/app.zip" : row.output;
    const std::vector<std::string> before = listing(dir.path());
    const std::optional<uid_t> user = row.as_nobody ? std::optional<uid_t>(nobody) : std::nullopt;
    std::vector<std::string> args = row.options;
    args.insert(args.end(), {"-o", output, "tree"});
    const Outcome outcome = create(args, {}, user);
    EXPECT_TRUE(outcome.exited_with(row.status)) << outcome.describe();
    EXPECT_EQ(outcome.err, row.err);
    EXPECT_EQ(outcome.out, "");
    if (row.status != 0) {
        EXPECT_EQ(listing(dir.path()), before) << "a refusal leaves nothing";
        EXPECT_FALSE(file_exists(dir / output));
        shell("chmod -R u+rwx tree");
        return;
    }
    const std::string archive = dir / "app.zip";
    EXPECT_TRUE(runner_accepts(archive));
    EXPECT_EQ(end_records_unsound(archive), "");
    EXPECT_EQ(tool_run({"check", archive}).out, archive + ": application archive\n");
    const std::string created = fingerprint(archive);
    EXPECT_TRUE(tool_run({"mark", archive}).exited_with(0));
    EXPECT_EQ(fingerprint(archive), created) << "mark leaves an application archive alone";
    // A 32-bit libzip may not open an archive past 4 GiB: the names of a
    // huge row are unzip's.
    if (!row.names.empty() && row.huge && installed("unzip")) {
        EXPECT_EQ(shell("unzip -Z1 '" + archive + "'").out, row.names);
    } else if (!row.names.empty() && !row.huge) {
        std::string names;
        tree_in_libzip(archive, names);
        EXPECT_EQ(names, row.names);
    }
    EXPECT_EQ(readers_disagree(archive, dir / "tree", row.no_extract, row.huge,
                               row.listed || (row.listed_when_emulated && emulated)),
              "");
}

std::vector<TreeCase> all_tree_cases()
{
    std::vector<TreeCase> rows = tree_cases();
    const std::vector<TreeCase> edges = edge_tree_cases();
    rows.insert(rows.end(), edges.begin(), edges.end());
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Table, ArchivedTrees, testing::ValuesIn(all_tree_cases()), row_name<TreeCase>);

struct Variation {
    std::string name;
    std::string before;                     // run by sh on the tree after the reference was made
    std::vector<std::string> options = {};  // before -o
    std::vector<std::string> env = {};
    std::string tree = "tree";
    std::string shell_prefix = {};  // before the tool in sh -c
    bool needs_root = false;        // gives the tree to nobody
};

TEST_F(ArchiveCreate, SameBytesWhateverTheMachineDoes)
{
    ASSERT_TRUE(shell(mixed_tree).exited_with(0));
    ASSERT_TRUE(create({"-o", "reference.zip", "tree"}).exited_with(0));
    const std::string reference = read_file(dir / "reference.zip");
    const std::vector<Variation> variations = {
        {"touch, links too", "find tree -exec touch -h -d '2001-02-03 04:05:06' {} +"},
        {"chmod g+w", "chmod -R g+w tree"},
        {"chown", "chown -hR 65534:65534 tree", {}, {}, "tree", "", true},
        {"another time zone", "", {}, {"TZ=America/New_York"}},
        {"umask 077", "", {}, {}, "tree", "umask 077; "},
        {"--jobs 1", "", {"--jobs", "1"}},
        {"--jobs 16", "", {"--jobs", "16"}},
        {"the default level named", "", {"--level", "6"}},
        {"another directory, made in another order",
         "mkdir -p other && cp -a tree other/copy && rm -rf other/copy/share && mkdir other/copy/share && "
         "printf ab >other/copy/share/tiny && ln -s numbers other/copy/share/link && printf u "
         ">\"other/copy/share/$(printf '\\303\\274')\" && "
         "seq 1 200000 >other/copy/share/numbers",
         {},
         {},
         "other/copy/"},
    };
    const bool root = geteuid() == 0 && user_exists_here(nobody);
    for (const Variation &variation : variations) {
        SCOPED_TRACE(variation.name);
        if (variation.needs_root && !root) {
            std::cout << "note: " << variation.name << " skipped: needs root, and a uid for nobody\n";
            continue;
        }
        if (!variation.before.empty()) {
            ASSERT_TRUE(shell(variation.before).exited_with(0));
        }
        std::string command = variation.shell_prefix + "exec \"$TOOL\" create";
        for (const std::string &option : variation.options) {
            command += " " + option;
        }
        const Outcome outcome = shell(command + " -o again.zip " + variation.tree, variation.env);
        ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
        EXPECT_TRUE(read_file(dir / "again.zip") == reference) << "the bytes differ";
        unlink((dir / "again.zip").c_str());
    }
    if (!installed("python3")) {
        GTEST_SKIP() << "python3 is not installed: no deflate reader for the pieces";
    }
    // The rule that makes the bytes: pieces of 4 MiB, each but the last
    // ending in an empty stored block. Python's zlib inflates the stream of
    // lib/big (9,000,000 bytes) up to each such block.
    const std::string pieces =
        "import sys, zipfile, zlib\n"
        "z = zipfile.ZipFile(sys.argv[1]); i = z.getinfo('lib/big'); f = open(sys.argv[1], 'rb')\n"
        "f.seek(i.header_offset); h = f.read(30)\n"
        "f.seek(i.header_offset + 30 + int.from_bytes(h[26:28], 'little') + int.from_bytes(h[28:30], 'little'))\n"
        "data = f.read(i.compress_size); at = data.find(b'\\0\\0\\xff\\xff')\n"
        "while at >= 0:\n"
        "    n = len(zlib.decompressobj(-15).decompress(data[:at + 4]))\n"
        "    if n % 4096 == 0: print(n)\n"
        "    at = data.find(b'\\0\\0\\xff\\xff', at + 1)\n";
    write_file(dir / "pieces.py", pieces);
    const Outcome cut = shell("python3 pieces.py reference.zip");
    EXPECT_TRUE(cut.exited_with(0)) << cut.describe();
    EXPECT_EQ(cut.out, "4194304\n8388608\n") << "where the pieces of 9,000,000 bytes end";
}

// The entries' time, and the level, are what change the bytes.
TEST_F(ArchiveCreate, TimeFromSourceDateEpochAndStoredAtLevelZero)
{
    ASSERT_TRUE(shell(mixed_tree).exited_with(0));
    const std::string show = "import sys, zipfile\n"
                             "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                             "    print(i.filename, i.date_time, i.compress_type)\n";
    write_file(dir / "show.py", show);
    struct {
        std::string epoch;
        std::string first_line;
    } const rows[] = {
        {"", "bin/ (1980, 1, 1, 0, 0, 0) 0"},
        {"SOURCE_DATE_EPOCH=1700000001", "bin/ (2023, 11, 14, 22, 13, 20) 0"},
        {"SOURCE_DATE_EPOCH=1", "bin/ (1980, 1, 1, 0, 0, 0) 0"},
        {"SOURCE_DATE_EPOCH=99999999999", "bin/ (2107, 12, 31, 23, 59, 58) 0"},
        {"SOURCE_DATE_EPOCH=1707000000", "bin/ (2024, 2, 3, 22, 40, 0) 0"},  // January and February
        {"SOURCE_DATE_EPOCH=", "bin/ (1980, 1, 1, 0, 0, 0) 0"},              // set, empty: as if unset
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.epoch);
        std::vector<std::string> env;
        if (!row.epoch.empty()) {
            env.push_back(row.epoch);
        }
        const Outcome created = create({"-o", "t.zip", "tree"}, env);
        ASSERT_TRUE(created.exited_with(0)) << created.describe();
        const Outcome shown = shell("python3 show.py t.zip");
        EXPECT_EQ(shown.out.substr(0, shown.out.find('\n')), row.first_line);
    }
    ASSERT_TRUE(create({"--level", "0", "-o", "stored.zip", "tree"}).exited_with(0));
    const Outcome stored = shell("python3 show.py stored.zip | grep -vc ' 0$' || true");
    EXPECT_EQ(stored.out, "0\n") << "every entry stored at level 0";
    ASSERT_TRUE(create({"--level", "12", "-o", "best.zip", "tree"}).exited_with(0));
    EXPECT_LT(read_file(dir / "best.zip").size(), read_file(dir / "stored.zip").size());
    EXPECT_EQ(readers_disagree(dir / "best.zip", dir / "tree", "", false), "");

    const Outcome bad = create({"-o", "t.zip", "tree"}, {"SOURCE_DATE_EPOCH=yesterday"});
    EXPECT_TRUE(bad.exited_with(2));
    EXPECT_EQ(bad.err, "molvane-archive: SOURCE_DATE_EPOCH is not a whole number of seconds: yesterday\n");
}

TEST_F(ArchiveCreate, UsageErrors)
{
    const std::string why = "molvane-archive: ";
    const struct {
        std::vector<std::string> args;
        std::string problem;
    } rows[] = {
        {{"tree"}, "create needs -o OUTPUT"},
        {{"-o", "a.zip"}, "no SOURCE given"},
        {{"-o", "a.zip", "one", "../two=two"}, "SOURCE ../two=two: its NAME holds a '..' component"},
        {{"--level", "13", "-o", "a.zip", "tree"}, "--level takes a number from 0 to 12, not '13'"},
        {{"--level", "-1", "-o", "a.zip", "tree"}, "--level takes a number from 0 to 12, not '-1'"},
        {{"--jobs", "0", "-o", "a.zip", "tree"}, "--jobs takes a number from 1 to 1024, not '0'"},
        {{"--jobs"}, "--jobs needs a value"},
        {{"-x", "-o", "a.zip", "tree"}, "unexpected option '-x'"},
        {{"-o", "a.zip", "-o", "b.zip", "tree"}, "-o given twice"},
    };
    for (const auto &row : rows) {
        const Outcome outcome = create(row.args);
        EXPECT_TRUE(outcome.exited_with(2)) << row.problem;
        std::string expected = why;
        expected += row.problem + "\n" + usage;
        EXPECT_EQ(outcome.err, expected);
    }
    const Outcome missing = create({"-o", "a.zip", "no-such-tree"});
    EXPECT_TRUE(missing.exited_with(1));
    EXPECT_EQ(missing.err, "molvane-archive: cannot read no-such-tree: No such file or directory\n");
    make_directories(dir / "tree");
    write_file(dir / "tree/f", "x");
    const Outcome into_directory = create({"-o", "tree", "tree"});
    EXPECT_TRUE(into_directory.exited_with(1));
    EXPECT_EQ(into_directory.err, "molvane-archive: cannot write tree: it is a directory\n");
}

// Each file is read once, and what is stored is decided where it is
// deflated: a file of one piece that would not shrink is stored, a big
// file of noise stays deflated, each of its blocks stored within the
// stream, a few bytes a block over its size.
TEST_F(ArchiveCreate, ReadsEachFileOnceAndStoresWhatWouldNotShrink)
{
    if (!shell("test -r /proc/$$/io").exited_with(0)) {
        GTEST_SKIP() << "no /proc/PID/io here (a kernel without I/O accounting)";
    }
    ASSERT_TRUE(shell("mkdir tree && head -c 9000000 /dev/urandom >tree/noise && head -c 100 /dev/urandom "
                      ">tree/small-noise && yes 'a line of text' | head -c 20000000 >tree/text")
                    .exited_with(0));
    const BytesRead read = bytes_read_by("\"$TOOL\" create -o app.zip tree");
    ASSERT_GE(read.bytes, 0) << "the count could not be taken";
    EXPECT_EQ(read.status, 0);
    // The files once, and the archive's headers and directory read back.
    EXPECT_LE(read.bytes, 29000100LL + (2LL << 20)) << "read " << read.bytes << " bytes";
    const Outcome methods = shell("python3 -c \"import sys, zipfile\nfor i in zipfile.ZipFile('app.zip').infolist(): "
                                  "print(i.filename, i.compress_type, i.compress_size - i.file_size)\"");
    ASSERT_TRUE(methods.exited_with(0)) << methods.describe();
    std::istringstream listed(methods.out);
    std::map<std::string, std::pair<int, long long>> entries;
    std::string name;
    int method = -1;
    long long growth = 0;
    while (listed >> name >> method >> growth) {
        entries[name] = {method, growth};
    }
    ASSERT_EQ(entries.size(), 3U) << methods.out;
    EXPECT_EQ(entries["small-noise"], std::make_pair(0, 0LL));
    EXPECT_EQ(entries["noise"].first, 8);
    EXPECT_GE(entries["noise"].second, 0);
    EXPECT_LE(entries["noise"].second, 9000000 / 8192);
    EXPECT_EQ(entries["text"].first, 8);
    EXPECT_LT(entries["text"].second, -19000000);
    EXPECT_TRUE(runner_accepts(dir / "app.zip"));
}

// Memory follows the work in flight, not the tree: with the first write held
// up for two seconds (a slow disk), the walk and the pool stop well short of
// reading the whole tree, 384 MiB stored whole (holes read as zeros).
TEST_F(ArchiveCreate, MemoryFollowsTheWorkNotTheTree)
{
    if (SANITIZED_BUILD) {
        GTEST_SKIP() << "the sanitizers' own memory and interceptors would stand in the way";
    }
    if (!installed("python3")) {
        GTEST_SKIP() << "python3 is not installed: nothing to read the child's peak memory";
    }
    ASSERT_TRUE(shell("mkdir tree && truncate -s 384M tree/zeros && echo a >tree/z").exited_with(0));
    const Outcome measured =
        shell("python3 -c 'import resource, subprocess, sys; code = subprocess.call(sys.argv[1:]); "
              "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss); sys.exit(code)' "
              "env LD_PRELOAD=" FAULT_SHIM " FAULT_CALL=write FAULT_NTH=1 FAULT_PAUSE=2000 "
              "\"$TOOL\" create --level 0 -o app.zip tree");
    ASSERT_TRUE(measured.exited_with(0)) << measured.describe();
    const long peak_kib = std::stol(measured.out);
    // About 70 MiB here: 64 MiB in flight and the output's buffer; the
    // whole tree is 384 MiB. The margin is an emulator's.
    std::cout << "note: peak resident memory " << peak_kib << " KiB\n";
    EXPECT_LT(peak_kib, 256L << 10U) << "peak resident memory, KiB";
    EXPECT_TRUE(runner_accepts(dir / "app.zip"));
}

// A file that grows while it is read is refused, and nothing is left.
// With 8 threads or more, directories are opened and listed ahead of the
// walk; with one, by the walk itself. Either way the same archive, or the
// same refusal: the first the walk meets, named as it names it.
struct AheadCase {
    std::string name;
    std::string setup;  // run by sh in the row's directory, where tree/ is
    int status;
    std::string err;         // "TREE" stands for the row's tree
    bool as_nobody = false;  // the row's tree given to nobody, who runs create
    int descriptors = 0;     // at most this many open at once, where given
    std::string env = {};    // before the tool in sh -c
};

TEST_F(ArchiveCreate, ListsDirectoriesAheadAsTheWalkWould)
{
    // d00 ... d59, each with a file and e/ holding one more: ahead of the
    // walk there is always more to list.
    const std::string tree = "mkdir tree && for i in $(seq -w 0 59); do mkdir -p tree/d$i/e && echo $i >tree/d$i/f && "
                             "echo $i >tree/d$i/e/g; done";
    const std::vector<AheadCase> rows = {
        {"sixty directories, two deep", "", 0, ""},
        {"a FIFO deep in the tree, named", "mkfifo tree/d47/e/fifo", 1,
         "molvane-archive: cannot archive TREE/d47/e/fifo: it is a FIFO" + only_these},
        {"an unreadable directory deep in the tree, named", "chmod 000 tree/d50/e", 1,
         "molvane-archive: cannot archive TREE/d50/e/: Permission denied\n", true},
        {"an unreadable directory listed ahead, a FIFO before it: the FIFO's refusal",
         "chmod 000 tree/d58 && mkfifo tree/d03/e/fifo", 1,
         "molvane-archive: cannot archive TREE/d03/e/fifo: it is a FIFO" + only_these, true},
        {"2,000 directories within 128 descriptors",
         "for i in $(seq 2000); do mkdir tree/m$i && echo $i >tree/m$i/f; done", 0, "", false, 128},
        // The writer waits for the first file while the rest pile up behind it.
        {"2,000 directories within 128 descriptors, the first read held up",
         "for i in $(seq 2000); do mkdir tree/m$i && echo $i >tree/m$i/f; done", 0, "", false, 128,
         "env LD_PRELOAD=" FAULT_SHIM " FAULT_CALL=pread FAULT_NTH=1 FAULT_PAUSE=1000 "},
    };
    const bool root = geteuid() == 0 && user_exists_here(nobody);
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const AheadCase &row = rows[index];
        SCOPED_TRACE(row.name);
        if (row.as_nobody && !root) {
            std::cout << "note: " << row.name << " skipped: needs root, and a uid for nobody\n";
            continue;
        }
        if (!row.env.empty() && SANITIZED_BUILD) {
            std::cout << "note: " << row.name << " skipped: the sanitizers' runtime must come before the fault shim\n";
            continue;
        }
        const std::string at = "row" + std::to_string(index);
        std::string setup = "mkdir " + at;
        setup += " && cd " + at;
        setup += " && " + tree;
        setup += row.setup.empty() ? "" : " && " + row.setup;
        setup += row.as_nobody ? " && chown -R 65534:65534 . .." : "";
        ASSERT_TRUE(shell(setup).exited_with(0));
        std::string err = row.err;
        if (const std::size_t place = err.find("TREE"); place != std::string::npos) {
            err.replace(place, 4, at + "/tree");
        }
        std::string archives[2];
        for (const std::string jobs : {"1", "8"}) {
            SCOPED_TRACE("--jobs " + jobs);
            std::string output = at + "/app";
            output += jobs + ".zip";
            std::string command = row.descriptors > 0 ? "ulimit -n " + std::to_string(row.descriptors) + "; " : "";
            command += "exec " + row.env;
            command += "\"$TOOL\" create --jobs " + jobs;
            command += " -o " + output;
            command += " " + at + "/tree";
            const Outcome outcome =
                row.as_nobody ? create({"--jobs", jobs, "-o", output, at + "/tree"}, {}, nobody) : shell(command);
            EXPECT_TRUE(outcome.exited_with(row.status)) << outcome.describe();
            EXPECT_EQ(outcome.err, err);
            archives[jobs == "1" ? 0 : 1] = row.status == 0 ? read_file(dir / output) : "";
        }
        EXPECT_TRUE(archives[0] == archives[1]) << "the archives differ";
        shell("chmod -R u+rwx " + at);
    }
}

TEST_F(ArchiveCreate, RefusesAFileThatChangesWhileRead)
{
    ASSERT_TRUE(shell("mkdir tree && yes 'growing text' | head -c 64000000 >tree/grows").exited_with(0));
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        const int fd = open((dir / "tree/grows").c_str(), O_WRONLY | O_APPEND);
        for (;;) {
            if (write(fd, "more\n", 5) != 5) {
                _exit(1);
            }
        }
    }
    const Outcome outcome = create({"--jobs", "2", "-o", "app.zip", "tree"});
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    EXPECT_TRUE(outcome.exited_with(1)) << outcome.describe();
    EXPECT_EQ(outcome.err, "molvane-archive: cannot archive tree/grows: it changed while it was being read\n");
    EXPECT_FALSE(file_exists(dir / "app.zip"));
    if (SANITIZED_BUILD) {
        GTEST_SKIP() << "the sanitizers' own interceptors would stand in the way of the fault shim";
    }
    // A small file, read whole on a compressing thread: grown between the
    // walk and its opening, and while it is read. No timing: the shim
    // appends at the call.
    ASSERT_TRUE(shell("echo small >tree/small && rm tree/grows").exited_with(0));
    const std::string append = "FAULT_APPEND=" + (dir / "tree/small") + ":more\n";
    const struct {
        const char *name;
        std::vector<std::string> env;
    } rows[] = {
        {"grown before it is opened", {"FAULT_CALL=openat", "FAULT_PATH=small", "FAULT_NTH=1", append}},
        {"grown while it is read", {"FAULT_CALL=pread", "FAULT_NTH=1", append}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        unlink((dir / "app.zip").c_str());  // whatever a row before left
        ASSERT_TRUE(shell("echo small >tree/small").exited_with(0));
        std::vector<std::string> env = row.env;
        env.push_back("LD_PRELOAD=" FAULT_SHIM);
        const Outcome refused = create({"--jobs", "1", "-o", "app.zip", "tree"}, env);
        EXPECT_TRUE(refused.exited_with(1)) << refused.describe();
        EXPECT_EQ(refused.err, "molvane-archive: cannot archive tree/small: it changed while it was being read\n");
        EXPECT_FALSE(file_exists(dir / "app.zip"));
        EXPECT_EQ(read_file(dir / "tree/small"), "small\nmore\n") << "the shim appended once";
    }
}

// Root archives a tree in a directory nobody owns, while nobody exchanges a
// directory of the tree with a link to /etc: whatever the timing, no byte
// from outside the tree goes into the archive, and a link goes in as a link.
TEST_F(ArchiveCreate, RootReadsNothingOutsideTheTreeWhileNobodySwapsIt)
{
    if (geteuid() != 0 || !user_exists_here(nobody)) {
        GTEST_SKIP() << "needs root, and a uid for nobody, to archive as root beside an unprivileged user";
    }
    ASSERT_TRUE(shell("mkdir -p tree/sub && for n in $(seq 1 200); do echo inside >tree/sub/passwd$n; done && "
                      "echo inside >tree/sub/passwd && ln -s /etc tree/trap && chown -hR 65534:65534 tree")
                    .exited_with(0));
    const std::string inside_file = " - 7 " + std::to_string(std::hash<std::string>{}("inside\n"));
    NameSwapper swapper;
    swapper.start(dir / "tree/sub", dir / "tree/trap");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(emulated ? 20 : 5);
    int archived = 0;
    int refused = 0;
    int not_started = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const Outcome outcome = create({"--level", "1", "-o", "app.zip", "tree"});
        if (outcome.exited_with(127) && outcome.err.empty()) {
            // execve itself failed (seen under qemu with every core busy):
            // the tool never ran, and never exits 127 itself.
            ++not_started;
            continue;
        }
        if (outcome.exited_with(1)) {
            ++refused;
            EXPECT_NE(outcome.err.find("changed while"), std::string::npos) << outcome.err;
            continue;
        }
        ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
        ++archived;
        std::string names;
        for (const std::string &line : split_records(tree_in_libzip(dir / "app.zip", names), '\n')) {
            // Every file is one of the tree's, every link the one to /etc.
            const bool inside = (line.rfind("f sub/passwd", 0) == 0 || line.rfind("f trap/passwd", 0) == 0) &&
                                line.find(inside_file) != std::string::npos;
            EXPECT_TRUE(inside || line == "d sub" || line == "d trap" || line == "l sub -> /etc" ||
                        line == "l trap -> /etc")
                << "read from outside the tree: " << line;
        }
    }
    std::cout << "note: " << archived << " runs archived, " << refused << " refused as changed, " << not_started
              << " not started\n";
    EXPECT_GT(archived + refused, 0);
}

// The refusals the race relies on, without timing: a link in the tree is
// stored as a link and never followed, and DIR itself is reached only by
// links no other user can have placed.
TEST_F(ArchiveCreate, NeverFollowsALinkInTheTreeOrAnotherUsersLinkToIt)
{
    ASSERT_TRUE(shell("mkdir tree && ln -s /etc tree/etc && ln -s /etc/passwd tree/passwd").exited_with(0));
    ASSERT_TRUE(create({"-o", "app.zip", "tree"}).exited_with(0));
    std::string names;
    EXPECT_EQ(tree_in_libzip(dir / "app.zip", names), "l etc -> /etc\nl passwd -> /etc/passwd\n");
    if (geteuid() != 0 || !user_exists_here(nobody)) {
        GTEST_SKIP() << "needs root, and a uid for nobody, for a link another user placed";
    }
    ASSERT_TRUE(shell("mkdir theirs && chown 65534:65534 theirs && ln -s ../tree theirs/tree && "
                      "chown -h 65534:65534 theirs/tree")
                    .exited_with(0));
    const Outcome outcome = create({"-o", "other.zip", "theirs/tree"});
    EXPECT_TRUE(outcome.exited_with(1));
    EXPECT_NE(outcome.err.find("theirs/tree is a symbolic link owned by nobody, another user"), std::string::npos)
        << outcome.err;
    EXPECT_FALSE(file_exists(dir / "other.zip"));
}

// The read-back refuses what was written wrong: one byte inverted as it is
// written, in the first local header, its name, its marker, or the end
// record. Nothing is left.
TEST_F(ArchiveCreate, ReadBackRefusesWhatWasWrittenWrong)
{
    if (SANITIZED_BUILD) {
        GTEST_SKIP() << "the sanitizers' own writes would be counted by the shim";
    }
    ASSERT_TRUE(shell("mkdir tree && echo hello >tree/a && echo bye >tree/b").exited_with(0));
    const std::string wrong = "molvane-archive: the archive written, read back, is wrong: ";
    const struct {
        std::string offset;
        std::string reason;
    } rows[] = {
        {"14", "the entry a: its local header and directory record differ"},
        {"30", "the entry a: its local header and directory record differ"},
        {"32", "the runner would not take it"},
        {"100", "the directory record of a is not what was written"},
        {"117", "the directory record of a is not what was written"},  // the high byte of its mode
        {"180", "its end records do not describe its central directory"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.offset);
        unlink((dir / "app.zip").c_str());  // whatever a row before left
        const Outcome outcome = create({"-o", "app.zip", "tree"}, {"LD_PRELOAD=" FAULT_SHIM, "FAULT_CALL=write",
                                                                   "FAULT_NTH=1", "FAULT_CORRUPT=" + row.offset});
        EXPECT_TRUE(outcome.exited_with(1)) << outcome.describe();
        EXPECT_EQ(outcome.err, wrong + row.reason + "\n");
        EXPECT_FALSE(file_exists(dir / "app.zip"));
    }
}

// In a big archive, threads read the local headers back a stretch each:
// a header written wrong is refused in any of them. Files of 1.5 MB of
// noise are stored, each written as its reserved header, its data, and its
// header patched in: the header of file K is the write 3K + 3.
TEST_F(ArchiveCreate, ReadBackRefusesAHeaderWrittenWrongInAnyStretch)
{
    if (SANITIZED_BUILD) {
        GTEST_SKIP() << "the sanitizers' own writes would be counted by the shim";
    }
    ASSERT_TRUE(shell("mkdir tree && for n in 0 1 2 3 4 5 6 7 8; do head -c 1500000 /dev/urandom >tree/f$n; done")
                    .exited_with(0));
    const std::string wrong = "molvane-archive: the archive written, read back, is wrong: ";
    for (const int file : {0, 3, 4, 8}) {
        SCOPED_TRACE(file);
        unlink((dir / "app.zip").c_str());
        const Outcome outcome = create({"--jobs", "4", "-o", "app.zip", "tree"},
                                       {"LD_PRELOAD=" FAULT_SHIM, "FAULT_CALL=write",
                                        "FAULT_NTH=" + std::to_string(3 * file + 3), "FAULT_CORRUPT=14"});
        EXPECT_TRUE(outcome.exited_with(1)) << outcome.describe();
        EXPECT_EQ(outcome.err,
                  wrong + "the entry f" + std::to_string(file) + ": its local header and directory record differ\n");
        EXPECT_FALSE(file_exists(dir / "app.zip"));
    }
    ASSERT_TRUE(create({"--jobs", "4", "-o", "app.zip", "tree"}).exited_with(0));
    EXPECT_TRUE(runner_accepts(dir / "app.zip"));
}

// Memory that runs out on a compressing thread (for the buffer each thread
// reads pieces into) stops the run with one message naming the tree; OUTPUT
// is not made and nothing is left beside it.
TEST_F(ArchiveCreate, StopsWhereMemoryRunsOutOnAThread)
{
    if (SANITIZED_BUILD) {
        GTEST_SKIP() << "the sanitizers' allocator does not go through the shim's malloc";
    }
    // A piece's 4 MiB, the size of each thread's buffer.
    ASSERT_TRUE(shell("mkdir tree && head -c 5000000 /dev/urandom >tree/big && echo a >tree/small").exited_with(0));
    const std::vector<std::string> before = listing(dir.path());
    const Outcome outcome =
        create({"-o", "app.zip", "tree"}, {"LD_PRELOAD=" FAULT_SHIM, "FAULT_CALL=malloc", "FAULT_SIZE=4194304"});
    EXPECT_TRUE(outcome.exited_with(1)) << outcome.describe();
    EXPECT_EQ(outcome.err, "molvane-archive: cannot archive tree: Cannot allocate memory\n");
    EXPECT_EQ(listing(dir.path()), before);
}

// An existing OUTPUT is replaced whole, as mark -o replaces it; a failing
// write leaves it as it was and nothing beside it.
TEST_F(ArchiveCreate, ReplacesOutputOnlyWhenComplete)
{
    ASSERT_TRUE(shell(mixed_tree + " && echo old >app.zip").exited_with(0));
    const std::vector<std::string> before = listing(dir.path());
    const Outcome full = create({"-o", "app.zip", "tree"},
                                {"LD_PRELOAD=" FAULT_SHIM, "FAULT_CALL=write", "FAULT_NTH=1", "FAULT_ERRNO=28"});
    if (!SANITIZED_BUILD) {
        EXPECT_TRUE(full.exited_with(1)) << full.describe();
        EXPECT_EQ(full.err, "molvane-archive: cannot write app.zip: No space left on device\n");
        EXPECT_TRUE(read_file(dir / "app.zip") == "old\n") << "OUTPUT changed";
        EXPECT_EQ(listing(dir.path()), before);
    }
    ASSERT_TRUE(create({"-o", "app.zip", "tree"}).exited_with(0));
    EXPECT_TRUE(runner_accepts(dir / "app.zip"));
    const mode_t mask = umask(022);
    umask(mask);
    EXPECT_EQ(mode_of(dir / "app.zip") & 07777, 0777U & ~mask) << "a program's permissions, less the umask";
    const struct {
        const char *umask;
        mode_t mode;
    } other_masks[] = {{"002", 0775}, {"027", 0750}};
    for (const auto &other : other_masks) {
        SCOPED_TRACE(std::string("umask ") + other.umask);
        const Outcome made = shell(std::string("umask ") + other.umask + " && exec \"$TOOL\" create -o app.zip tree");
        ASSERT_TRUE(made.exited_with(0)) << made.describe();
        EXPECT_EQ(mode_of(dir / "app.zip") & 07777, other.mode);
    }
}

}  // namespace

// A fault or a kill at any point of create leaves OUTPUT as it was (or
// absent) and nothing beside it; only a SIGKILL once the new file has a name
// of its own leaves that name, which nothing can remove then.
TEST_F(ArchiveCreate, LeavesOutputAsItWasUnderFaults)
{
    if (SANITIZED_BUILD) {
        GTEST_SKIP() << "the sanitizers' own interceptors would stand in the way of the fault shim";
    }
    // Noise is stored, so that the archive takes several writes.
    ASSERT_TRUE(shell(mixed_tree + " && head -c 5000000 /dev/urandom >tree/noise").exited_with(0));
    const std::string shim = std::string("LD_PRELOAD=") + FAULT_SHIM;
    const std::string prefix = "molvane-archive: ";
    struct Case {
        const char *name;
        std::vector<std::string> env;
        std::string err;  // empty: killed by signal
        int signal_number;
        bool over_old;  // OUTPUT exists before
        bool leaves_temporary;
        bool hup_ignored = false;  // started as nohup starts it: the archive is made
    };
    const Case cases[] = {
        {"disk full at the first write", fault("write", 1, ENOSPC),
         prefix + "cannot write app.zip: No space left on device\n", 0, false, false},
        {"write error part-way, over an old OUTPUT", fault("write", 3, EIO),
         prefix + "cannot write app.zip: Input/output error\n", 0, true, false},
        {"fsync fails", fault("fsync", 1, EIO),
         prefix + "app.zip: cannot write the archive to disk: Input/output error\n", 0, false, false},
        {"naming fails", fault("link", 1, EIO), prefix + "app.zip: cannot put it in place: Input/output error\n", 0,
         false, false},
        {"replacing fails", fault("rename", 1, EXDEV),
         prefix + "app.zip: cannot replace it: Invalid cross-device link\n", 0, true, false},
        {"named: replacing fails", fault("rename", 1, EIO) + named_temporary,
         prefix + "app.zip: cannot replace it: Input/output error\n", 0, true, false},
        {"SIGTERM part-way", kill_at("write", 3, SIGTERM), "", SIGTERM, true, false},
        {"SIGINT at the fsync", kill_at("fsync", 1, SIGINT), "", SIGINT, false, false},
        {"SIGKILL part-way", kill_at("write", 3, SIGKILL), "", SIGKILL, true, false},
        {"SIGKILL at the naming", kill_at("link", 1, SIGKILL), "", SIGKILL, false, false},
        {"SIGKILL between naming and replacing", kill_at("rename", 1, SIGKILL), "", SIGKILL, true, true},
        {"named: SIGHUP part-way", kill_at("write", 3, SIGHUP) + named_temporary, "", SIGHUP, false, false},
        {"named: SIGQUIT at the fsync", kill_at("fsync", 1, SIGQUIT) + named_temporary, "", SIGQUIT, true, false},
        {"named: SIGTERM at the rename", kill_at("rename", 1, SIGTERM) + named_temporary, "", SIGTERM, true, false},
        {"named: SIGUSR1 part-way", kill_at("write", 3, SIGUSR1) + named_temporary, "", SIGUSR1, false, false},
        {"named: SIGKILL part-way", kill_at("write", 3, SIGKILL) + named_temporary, "", SIGKILL, false, true},
        {"SIGHUP part-way, ignored since the start", kill_at("write", 3, SIGHUP), "", 0, true, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink((dir / "app.zip").c_str());
        if (c.over_old) {
            write_file(dir / "app.zip", "old\n");
        }
        const std::vector<std::string> before = listing(dir.path());
        std::vector<std::string> env = c.env;
        env.push_back(shim);
        if (c.hup_ignored) {
            const Outcome outcome = shell("trap '' HUP && exec \"$TOOL\" create -o app.zip tree", env);
            EXPECT_TRUE(outcome.exited_with(0)) << outcome.describe();
            EXPECT_TRUE(runner_accepts(dir / "app.zip"));
            EXPECT_EQ(listing(dir.path()).size(), before.size() + (c.over_old ? 0 : 1));
            continue;
        }
        const Outcome outcome = create({"-o", "app.zip", "tree"}, env);
        if (c.signal_number == 0) {
            EXPECT_TRUE(outcome.exited_with(1)) << outcome.describe();
            EXPECT_EQ(outcome.err, c.err);
        } else {
            EXPECT_TRUE(outcome.killed_by(c.signal_number)) << outcome.describe();
        }
        if (c.over_old) {
            EXPECT_TRUE(read_file(dir / "app.zip") == "old\n") << "OUTPUT changed";
        } else {
            EXPECT_FALSE(file_exists(dir / "app.zip"));
        }
        std::vector<std::string> left = listing(dir.path());
        if (c.leaves_temporary) {
            ASSERT_EQ(left.size(), before.size() + 1) << "one name more";
            EXPECT_EQ(left[0].rfind(".app.zip.molvane-archive-unfinished.", 0), 0U) << left[0];
            unlink((dir / left[0]).c_str());
            left.erase(left.begin());
        }
        EXPECT_EQ(left, before);
    }

    // The directory's fsync comes after the name: the archive is in place,
    // and the failure to make that durable is still reported.
    unlink((dir / "app.zip").c_str());
    const Outcome outcome = create({"-o", "app.zip", "tree"}, fault("fsync", 2, EIO) + std::vector<std::string>{shim});
    EXPECT_TRUE(outcome.exited_with(1)) << outcome.describe();
    EXPECT_EQ(outcome.err, prefix + "app.zip: created, but cannot make that durable: Input/output error\n");
    EXPECT_TRUE(runner_accepts(dir / "app.zip"));
}

// A real kill -9 at several points of a create of some megabytes: OUTPUT is
// either absent or the whole archive, and nothing is beside it.
TEST_F(ArchiveCreate, KillNineLeavesNothingBehind)
{
    ASSERT_TRUE(shell("mkdir tree && head -c 30000000 /dev/urandom >tree/noise && "
                      "yes 'a line of text' | head -c 30000000 >tree/text")
                    .exited_with(0));
    ASSERT_TRUE(create({"-o", "whole.zip", "tree"}).exited_with(0));
    const std::string whole = read_file(dir / "whole.zip");
    const std::vector<std::string> before = listing(dir.path());
    for (const char *delay : {"0", "0.002", "0.005", "0.01", "0.02", "0.04", "0.08", "0.16"}) {
        SCOPED_TRACE(std::string("killed after ") + delay + " s");
        unlink((dir / "app.zip").c_str());
        const Outcome killed =
            shell(std::string("\"$TOOL\" create -o app.zip tree & sleep ") + delay + "; kill -9 $! 2>/dev/null; wait");
        EXPECT_TRUE(killed.exited_with(0) || killed.exited_with(137)) << killed.describe();
        std::vector<std::string> left = listing(dir.path());
        const auto made = std::find(left.begin(), left.end(), "app.zip");
        if (made != left.end()) {
            EXPECT_TRUE(read_file(dir / "app.zip") == whole) << "a part of the archive has its name";
            left.erase(made);
        }
        EXPECT_EQ(left, before);
    }
}

// On a terminal, a run that passes a second shows one line of progress on
// standard error, rewritten in place and cleared at the end; elsewhere it
// shows none. The archive is the same either way. (The shim holds a write
// up for 1.5 s, so that the run passes the second on any machine.)
TEST_F(ArchiveCreate, ShowsProgressOnATerminalOnly)
{
    if (SANITIZED_BUILD) {
        GTEST_SKIP() << "the sanitizers' own interceptors would stand in the way of the fault shim";
    }
    if (!installed("python3")) {
        GTEST_SKIP() << "python3 is not installed: no terminal to run it on";
    }
    ASSERT_TRUE(shell(mixed_tree + " && head -c 5000000 /dev/urandom >tree/noise").exited_with(0));
    ASSERT_TRUE(create({"-o", "quiet.zip", "tree"}).exited_with(0));
    const std::string slow =
        std::string("env LD_PRELOAD=") + FAULT_SHIM + " FAULT_CALL=write FAULT_NTH=2 FAULT_PAUSE=1500";
    const Outcome on_terminal = shell("python3 -B " ON_TERMINAL " " + slow + " \"$TOOL\" create -o app.zip tree");
    EXPECT_TRUE(on_terminal.exited_with(0)) << on_terminal.describe();
    const std::regex line("(\rmolvane-archive: [0-9]+ entries, [0-9]+\\.[0-9] MiB\x1b\\[K)+\r\x1b\\[K");
    EXPECT_TRUE(std::regex_match(on_terminal.out, line)) << "on the terminal: " << on_terminal.out;
    EXPECT_TRUE(read_file(dir / "app.zip") == read_file(dir / "quiet.zip"));

    const Outcome piped = shell(slow + " \"$TOOL\" create -o piped.zip tree 2>&1");
    EXPECT_TRUE(piped.exited_with(0)) << piped.describe();
    EXPECT_EQ(piped.out, "") << "no terminal, no line";
    EXPECT_TRUE(read_file(dir / "piped.zip") == read_file(dir / "quiet.zip"));

    // A run far shorter than a second, on a terminal: no line at all.
    ASSERT_TRUE(shell("mkdir small && echo a >small/a").exited_with(0));
    const Outcome short_run = shell("python3 -B " ON_TERMINAL " \"$TOOL\" create -o small.zip small");
    EXPECT_TRUE(short_run.exited_with(0)) << short_run.describe();
    EXPECT_EQ(short_run.out, "") << "under a second, no line";
}
