// The archive check on exact byte buffers and on files.
#include "archive_builder.h"
#include "byte_cases.h"
#include "check_archive.h"
#include "temp_dir.h"

#include <cerrno>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>

using namespace test_support;

namespace {

// Turns what the archive check returns, a message or null, into a Verdict, so that tests compare
// outcomes, not strings. Buffer tests go through check_exact, which passes an exact length to
// check_archive_bytes. File tests write into a temporary directory and go through check_file,
// which pairs the verdict with the errno left by check_archive. The last tests probe the limit on
// bytes read and count open descriptors before and after repeated checks.
Verdict verdict_of(const char *message)
{
    if (message == nullptr) {
        return Verdict::accepted;
    }
    // Compares text, not addresses; every other non-null message counts as bad_magic.
    return std::string(message) == invalid_file_message ? Verdict::invalid_file : Verdict::bad_magic;
}

// Hands the check a heap buffer of exactly count bytes, so that the
// sanitizer build catches any read past them.
Verdict check_exact(const Bytes &bytes)
{
    const auto count = static_cast<ssize_t>(bytes.size());
    auto *exact = new unsigned char[bytes.empty() ? 1 : bytes.size()];
    std::copy(bytes.begin(), bytes.end(), exact);
    const Verdict verdict = verdict_of(check_archive_bytes(exact, count));
    delete[] exact;
    return verdict;
}

class CheckArchiveBytes : public testing::TestWithParam<BytesCase> {};

TEST_P(CheckArchiveBytes, JudgesTheBeginning)
{
    EXPECT_EQ(check_exact(GetParam().bytes), GetParam().expected) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckArchiveBytes, testing::ValuesIn(bytes_cases()));

// A count of -1 is what read returns on failure; it must give a verdict by itself, without the
// buffer being consulted.
TEST(CheckArchiveBytes, FailedReadIsInvalidFile)
{
    const unsigned char nothing[1] = {0};
    EXPECT_EQ(verdict_of(check_archive_bytes(nothing, -1)), Verdict::invalid_file);
}

TEST(CheckArchiveBytes, LeavesErrnoAlone)
{
    // An arbitrary nonzero value, so that even a reset of errno to 0 would show.
    errno = 12345;
    check_exact(filler(40));
    check_exact(with_extra(marker_block()).build());
    EXPECT_EQ(errno, 12345);
}

// Spelled out as literals because verdict_of compares against the constant itself and would follow
// a changed wording unnoticed.
TEST(CheckArchiveBytes, MessagesAreTheRunnersOwn)
{
    EXPECT_STREQ(invalid_file_message, "invalid file");
    EXPECT_STREQ(bad_magic_message, "invalid file (bad magic number)");
}

// The count includes "." and ".." and the descriptor opendir itself holds: with 0, 1 and 2 open it
// gives 6. Only differences between two counts mean anything.
int open_descriptor_count()
{
    int count = 0;
    DIR *fds = opendir("/proc/self/fd");
    while (readdir(fds) != nullptr) {
        ++count;
    }
    closedir(fds);
    return count;
}

struct FileOutcome {
    Verdict verdict;
    int error_number;
};

FileOutcome check_file(const std::string &path)
{
    // Successful calls need not clear errno, so without this an accepted file could report the
    // error of an earlier check.
    errno = 0;
    const Verdict verdict = verdict_of(check_archive(path.c_str()));
    return {verdict, errno};
}

class CheckArchiveFile : public testing::Test {
protected:
    // Built anew for each test, so no test sees another's files.
    TempDir dir;
};

TEST_F(CheckArchiveFile, ReportsEachOutcomeWithItsErrno)
{
    write_file(dir / "app.app", application_archive());
    write_file(dir / "plain.zip", application_archive(false));
    write_file(dir / "short", named({}, marker_block()).build());
    write_file(dir / "empty", Bytes{});
    make_directories(dir / "directory");

    const FileOutcome app = check_file(dir / "app.app");
    EXPECT_EQ(app.verdict, Verdict::accepted);
    EXPECT_EQ(app.error_number, 0);

    const FileOutcome plain = check_file(dir / "plain.zip");
    EXPECT_EQ(plain.verdict, Verdict::bad_magic);
    EXPECT_EQ(plain.error_number, ENOEXEC);

    // Reading a directory fails with EISDIR on Linux, yet ENOEXEC is expected here too; only the
    // missing file keeps its own error, ENOENT.
    for (const char *name : {"short", "empty", "directory"}) {
        const FileOutcome outcome = check_file(dir / name);
        EXPECT_EQ(outcome.verdict, Verdict::invalid_file) << name;
        EXPECT_EQ(outcome.error_number, ENOEXEC) << name;
    }

    const FileOutcome missing = check_file(dir / "missing");
    EXPECT_EQ(missing.verdict, Verdict::invalid_file);
    EXPECT_EQ(missing.error_number, ENOENT);
}

TEST_F(CheckArchiveFile, ReadsOnlyTheFirst65535Bytes)
{
    // Files that go on far past the bytes read: exactly 65,535 are read, so
    // an extra field that ends at byte 65,535 is seen whole, one that ends
    // at byte 65,536 is not, wherever the marker stands in it.
    struct Case {
        const char *name;
        Bytes bytes;
        Verdict expected;
    };
    // A zip local header takes 30 bytes before the name: 30 + 65,501 = 65,531, which leaves 4
    // bytes for the marker block up to 65,535. One filler byte more makes it 65,536. With a name
    // of 65,530 bytes the extra field starts only at 65,560.
    const Case cases[] = {
        {"header far within", with_extra(marker_block()).build() + filler(200000), Verdict::accepted},
        {"extra field ends at byte 65,535", named(filler(65501), marker_block()).build() + filler(1000),
         Verdict::accepted},
        {"extra field ends at byte 65,536", named(filler(65501), marker_block() + filler(1)).build() + filler(1000),
         Verdict::bad_magic},
        {"marker past the bytes read", named(filler(65530), extra_block(1, 0) + marker_block()).build() + filler(1000),
         Verdict::bad_magic},
    };
    for (const Case &c : cases) {
        write_file(dir / "large.app", c.bytes);
        EXPECT_EQ(check_file(dir / "large.app").verdict, c.expected) << c.name;
    }
}

TEST_F(CheckArchiveFile, LeavesNoDescriptorOpen)
{
    write_file(dir / "app.app", application_archive());
    write_file(dir / "plain.zip", application_archive(false));
    write_file(dir / "short", filler(3));
    make_directories(dir / "directory");
    const int before = open_descriptor_count();
    // A leak on just one of the five paths would add 50 descriptors.
    for (int round = 0; round < 50; ++round) {
        for (const char *name : {"app.app", "plain.zip", "short", "directory", "missing"}) {
            check_file(dir / name);
        }
    }
    EXPECT_EQ(open_descriptor_count(), before);
}

}  // namespace
