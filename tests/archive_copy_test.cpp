// Tests of marking's copy: every stretch of the file (the first short chunk
// after the header, whole chunks, the last chunk with the central directory
// and the end records, holes, one at the very end too) written exactly,
// through the buffer that a shifted copy takes and through the kernel's copy
// of an archive already marked, to the same file system and to another,
// under short writes and reads, whatever order the directory lists the
// entries in, and refused with the original kept where a write or a read
// (a read ahead too) fails at any of those stages.
#include "archive_tool_fixture.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

using namespace test_support;

constexpr long tmpfs_magic = 0x01021994;
constexpr std::size_t mib = 1U << 20U;
// The 3 MiB archive's one entry is "data.bin": its marker goes after byte 38.
constexpr std::size_t marker_at = 30 + 8;

// Where the copy writes.
enum class Output { in_place, beside, other_file_system };

struct CopyCase {
    const char *name;
    const char *archive;  // in work/
    bool marked;          // the archive marked first (as NAME.app), then copied as it is
    Output output;
    std::vector<std::string> faults;  // the fault shim's environment, if any
    std::string err;                  // empty: the result is exact; after "...": how the reason ends
};

std::vector<std::string> shortened(const char *call, int nth, std::size_t most)
{
    return {std::string("FAULT_CALL=") + call, "FAULT_NTH=" + std::to_string(nth),
            "FAULT_SHORT=" + std::to_string(most)};
}

std::vector<std::string> failed_read_at(std::size_t offset, int error)
{
    return fault("pread", 1, error) + std::vector<std::string>{"FAULT_AT=" + std::to_string(offset)};
}

// A directory on a tmpfs, for copies between two file systems; removed at
// scope end. Empty where there is none.
class TmpfsDirectory {
public:
    TmpfsDirectory()
    {
        struct statfs fs {};
        char name[] = "/dev/shm/archive-copy-test.XXXXXX";
        if (statfs("/dev/shm", &fs) == 0 && fs.f_type == tmpfs_magic && mkdtemp(name) != nullptr) {
            path_ = name;
        }
    }
    ~TmpfsDirectory()
    {
        if (!path_.empty()) {
            for (const std::string &name : listing(path_)) {
                unlink((path_ + "/" + name).c_str());
            }
            rmdir(path_.c_str());
        }
    }
    TmpfsDirectory(const TmpfsDirectory &) = delete;
    TmpfsDirectory &operator=(const TmpfsDirectory &) = delete;

    const std::string &path() const { return path_; }

private:
    std::string path_;
};

struct stat status_of(const std::string &path)
{
    struct stat status {};
    stat(path.c_str(), &status);
    return status;
}

class MarkCopy : public ArchiveTool {
protected:
    void SetUp() override
    {
        ArchiveTool::SetUp();
        const Outcome made = shell("python3 " ZIP_COPY_CASES " work && python3 " ZIP_PRODUCERS " work past-4gib");
        ASSERT_TRUE(made.exited_with(0)) << made.describe();
    }

    // Marks (or copies) c.archive as the case says, and checks the outcome.
    void expect_copy(const CopyCase &c, const std::string &other)
    {
        std::string input = work + "/" + c.archive;
        if (c.marked) {
            const std::string zip = input;
            input.replace(input.size() - 4, 4, ".app");
            ASSERT_TRUE(shell("cp --sparse=always '" + zip + "' '" + input + "'").exited_with(0));
            ASSERT_TRUE(tool_run({"mark", input}).exited_with(0)) << c.name << ": cannot mark it first";
        }
        const std::string pristine = dir / "pristine";
        ASSERT_TRUE(shell("cp --sparse=always '" + input + "' '" + pristine + "'").exited_with(0)) << c.name;
        const std::string output = c.output == Output::in_place ? input
                                   : c.output == Output::beside ? dir / "out.app"
                                                                : other + "/out.app";
        std::vector<std::string> args = {"mark", input};
        if (c.output != Output::in_place) {
            args = {"mark", "-o", output, input};
        }
        std::vector<std::string> env = c.faults;
        if (!env.empty()) {
            env.push_back(std::string("LD_PRELOAD=") + FAULT_SHIM);
        }
        const std::vector<std::string> before = listing(work);
        const Outcome outcome = tool_run(args, env);
        if (c.err.empty()) {
            EXPECT_TRUE(outcome.exited_with(0)) << c.name << ": " << outcome.describe();
            if (c.marked) {
                EXPECT_TRUE(read_file(output) == read_file(pristine)) << c.name << ": not the same bytes";
            } else {
                EXPECT_EQ(unmark_differences(output, pristine), "") << c.name;
            }
            // A stretch of data four bytes further on may take one more
            // block where it ends; a hole is never written out.
            EXPECT_LE(status_of(output).st_blocks, status_of(pristine).st_blocks + 16) << c.name << ": holes filled";
        } else {
            EXPECT_TRUE(outcome.exited_with(1)) << c.name << ": " << outcome.describe();
            if (c.err.rfind("...", 0) == 0) {
                const std::string prefix = "molvane-archive: " + input + ": ";
                const std::string ending = c.err.substr(3) + "\n";
                EXPECT_TRUE(outcome.err.rfind(prefix, 0) == 0 && outcome.err.size() >= prefix.size() + ending.size() &&
                            outcome.err.compare(outcome.err.size() - ending.size(), ending.size(), ending) == 0)
                    << c.name << ": " << outcome.err;
            } else {
                EXPECT_EQ(outcome.err, "molvane-archive: " + input + ": " + c.err + "\n") << c.name;
            }
            EXPECT_TRUE(read_file(input) == read_file(pristine)) << c.name << ": the original changed";
            EXPECT_EQ(listing(work), before) << c.name;
            EXPECT_FALSE(file_exists(output) && output != input) << c.name;
        }
        if (output != input) {
            unlink(output.c_str());
        } else if (c.err.empty()) {
            ASSERT_TRUE(shell("cp --sparse=always '" + pristine + "' '" + input + "'").exited_with(0));
        }
        if (c.marked) {
            unlink(input.c_str());
        }
        unlink(pristine.c_str());
    }
};

TEST_F(MarkCopy, WritesEveryStretchExactlyOrKeepsTheOriginal)
{
    const std::string cannot_write = "cannot write the marked archive: Input/output error";
    const std::string cannot_read = "cannot read: Input/output error";
    // three-mib.zip as written: the header (write 1), then the chunks up to
    // 1, 2 and 3 MiB (writes 2 to 4), then the last with the directory (5).
    const CopyCase cases[] = {
        {"the buffer copy advances, to another file system", "three-mib.zip", false, Output::other_file_system, {}, ""},
        {"in place", "three-mib.zip", false, Output::in_place, {}, ""},
        {"a marked archive to another file system (the kernel cannot copy there)",
         "three-mib.zip",
         true,
         Output::other_file_system,
         {},
         ""},
        {"a marked archive in the kernel", "three-mib.zip", true, Output::beside, {}, ""},
        {"the kernel copy's EINVAL falls back to the buffer",
         "three-mib.zip",
         true,
         Output::beside,
         {"FAULT_COPY_ERRNO=22"},
         ""},
        {"a directory record's offset field across a chunk boundary",
         "straddle-record.zip",
         false,
         Output::beside,
         {},
         ""},
        {"the end record's directory offset across a chunk boundary",
         "straddle-end.zip",
         false,
         Output::beside,
         {},
         ""},
        {"the sparse archive past 4 GiB", "crafted-past-4gib.zip", false, Output::beside, {}, ""},
        {"the sparse archive past 4 GiB, to another file system",
         "crafted-past-4gib.zip",
         false,
         Output::other_file_system,
         {},
         ""},
        {"a hole between the directory and the end record", "hole-before-end.zip", false, Output::beside, {}, ""},
        {"a moved field's bytes in a hole", "field-in-hole.zip", false, Output::beside, {}, ""},
        {"a marked archive's hole, to another file system",
         "hole-before-end.zip",
         true,
         Output::other_file_system,
         {},
         ""},
        {"a marked archive's hole, in the kernel", "hole-before-end.zip", true, Output::beside, {}, ""},
        {"a hole at the end", "hole-at-end.zip", false, Output::beside, {}, ""},
        {"entries listed out of file order, 40 MiB apart", "out-of-order.zip", false, Output::beside, {}, ""},
        {"short writes at every stage", "three-mib.zip", false, Output::in_place, shortened("write", 1, 4001), ""},
        {"short writes from the last chunk on", "three-mib.zip", false, Output::beside, shortened("write", 5, 7), ""},
        {"short reads at every stage", "three-mib.zip", false, Output::beside, shortened("pread", 1, 4001), ""},
        {"short kernel copies", "three-mib.zip", true, Output::beside, shortened("write", 1, 100001), ""},
        {"short writes of the buffer, to another file system", "three-mib.zip", true, Output::other_file_system,
         shortened("write", 1, 4001), ""},
        {"the header's write fails", "three-mib.zip", false, Output::in_place, fault("write", 1, EIO), cannot_write},
        {"the first chunk's write fails", "three-mib.zip", false, Output::in_place, fault("write", 2, ENOSPC),
         "cannot write the marked archive: No space left on device"},
        {"a whole chunk's write fails", "three-mib.zip", false, Output::in_place, fault("write", 3, EIO), cannot_write},
        {"the directory's chunk's write fails", "three-mib.zip", false, Output::beside, fault("write", 5, EIO),
         cannot_write},
        {"the write after a hole fails", "hole-before-end.zip", false, Output::in_place, fault("write", 3, EIO),
         cannot_write},
        {"the kernel copy fails", "three-mib.zip", true, Output::beside, fault("write", 1, EIO), cannot_write},
        {"the buffer copy of a marked archive fails part-way", "three-mib.zip", true, Output::other_file_system,
         fault("write", 2, EIO), cannot_write},
        {"the first chunk's read fails", "three-mib.zip", false, Output::in_place, failed_read_at(marker_at, EIO),
         cannot_read},
        {"a whole chunk's read fails", "three-mib.zip", false, Output::beside, failed_read_at(2 * mib - 4, EIO),
         cannot_read},
        {"the directory's chunk's read fails", "three-mib.zip", false, Output::in_place,
         failed_read_at(3 * mib - 4, EIO), cannot_read},
        {"a marked archive's read fails, to another file system", "three-mib.zip", true, Output::other_file_system,
         failed_read_at(mib, EIO), cannot_read},
        // The read error itself, in whatever words the reading puts before
        // it: small.zip's directory begins at 83, where the first read reads
        // ahead through it (the end record's search read the whole file, and
        // found the directory's signature in what it read).
        {"a read ahead fails", "small.zip", false, Output::beside, failed_read_at(83, EIO), "...: Input/output error"},
        // ... and the reads that look for what stands beside the end record
        // (a ZIP64 locator before it at 165, the directory's first record at
        // 83) where the search's stretch does not hold it: a failure there is
        // no absence.
        {"the look for a ZIP64 locator fails", "small-far-end.zip", false, Output::beside, failed_read_at(165, EIO),
         "...: Input/output error"},
        {"the look for the directory fails", "small-far-end.zip", false, Output::beside, failed_read_at(83, EIO),
         "...: Input/output error"},
    };
    const TmpfsDirectory other;
    const bool crosses = !other.path().empty() && status_of(other.path()).st_dev != status_of(work).st_dev;
    std::string skipped;
    for (const CopyCase &c : cases) {
        const bool faults = !c.faults.empty();
        if ((c.output == Output::other_file_system && !crosses) || (faults && SANITIZED_BUILD != 0)) {
            skipped += std::string(skipped.empty() ? "" : "; ") + c.name;
            continue;
        }
        expect_copy(c, other.path());
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << "skipped (no tmpfs at /dev/shm on another file system than the test's, or the sanitizers' "
                        "interceptors in the fault shim's way): "
                     << skipped;
    }
}

// No input costs more than its bytes: the end record is searched for
// around holes, and look-alikes of it are judged from the bytes the search
// read. What the tool reads is counted by the kernel (a shell's rchar in
// /proc takes in its children's once they are waited for), not timed.
TEST_F(MarkCopy, ReadsTheBytesStoredNotTheApparentSize)
{
    struct Row {
        const char *name;
        std::string setup;    // run in the test's directory first
        std::string command;  // the tool's run, counted
        int status;
        long long most_read;  // bytes
    };
    const std::string look_alikes = "python3 -c \"open('look.bin', 'wb').write(b'PK\\x05\\x06' * (4 << 20))\"";
    // Dense data before the end record: the search for other end records
    // within a comment's reach must stop at that reach.
    const std::string dense = "python3 -c \"import random, zipfile; random.seed(1); z = zipfile.ZipFile('dense.zip', "
                              "'w'); z.writestr('noise', random.randbytes(64 << 20)); z.close()\"";
    const Row rows[] = {
        {"8 GiB of hole, checked", "truncate -s 8G big.bin", "\"$TOOL\" check big.bin", 1, mib},
        {"... and marked", "truncate -s 8G big.bin", "\"$TOOL\" mark -o big.app big.bin", 1, mib},
        {"an archive and then a hole to 1 TiB, checked", "cp work/small.zip tail.zip && truncate -s 1T tail.zip",
         "\"$TOOL\" check tail.zip", 1, mib},
        {"... and marked to a copy, which is read back", "cp work/small.zip tail.zip && truncate -s 1T tail.zip",
         "\"$TOOL\" mark -o tail.app tail.zip && \"$TOOL\" check tail.app", 0, 2 * mib},
        {"16 MiB of end record look-alikes, checked", look_alikes, "\"$TOOL\" check look.bin", 1, 17 * mib},
        {"... and marked", look_alikes, "\"$TOOL\" mark -o look.app look.bin", 1, 17 * mib},
        {"an archive of 64 MiB stored, checked", dense, "\"$TOOL\" check dense.zip", 1, mib},
        {"... and marked to a copy, which is read back", dense, "\"$TOOL\" mark -o dense.app dense.zip", 0, 68 * mib},
    };
    if (!shell("test -r /proc/$$/io").exited_with(0)) {
        GTEST_SKIP() << "no /proc/PID/io here (a kernel without I/O accounting)";
    }
    for (const Row &row : rows) {
        const Outcome made = shell(row.setup);
        if (!made.exited_with(0)) {
            std::cout << "row not run here: \"" << row.name << "\": " << made.describe() << "\n";
            continue;
        }
        const BytesRead read = bytes_read_by(row.command);
        ASSERT_GE(read.bytes, 0) << row.name << ": the count could not be taken";
        EXPECT_EQ(read.status, row.status) << row.name;
        EXPECT_LE(read.bytes, row.most_read) << row.name << ": read " << read.bytes << " bytes";
        EXPECT_TRUE(
            shell("rm -f big.bin big.app tail.zip tail.app look.bin look.app dense.zip dense.app").exited_with(0));
    }
}

// A directory out of file order is taken in file order by passes, each
// within a fixed budget: the peak memory of marking 500,000 entries listed
// in reverse stays below 16 MiB (keeping every entry to sort them took 20).
TEST_F(MarkCopy, KeepsMemoryBoundedWhateverTheDirectoryOrder)
{
#if SANITIZED_BUILD || UNDER_EMULATOR
    GTEST_SKIP() << "the sanitizers' or the emulator's own memory would be counted with the tool's";
#endif
    ASSERT_TRUE(shell("python3 " ZIP_COPY_CASES " . reversed 500000").exited_with(0));
    const Outcome marked = shell("python3 -c \"import resource, subprocess, sys; "
                                 "status = subprocess.call(sys.argv[1:]); "
                                 "print(status, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\" "
                                 "\"$TOOL\" mark -o reversed.app reversed.zip");
    ASSERT_TRUE(marked.exited_with(0)) << marked.describe();
    int status = -1;
    long peak_kib = -1;
    std::istringstream said(marked.out);
    ASSERT_TRUE(said >> status >> peak_kib) << marked.out;
    EXPECT_EQ(status, 0) << marked.describe();
    EXPECT_LT(peak_kib, 16L * 1024) << "peak of " << peak_kib << " KiB";
    EXPECT_TRUE(runner_accepts(dir / "reversed.app"));
}

}  // namespace
