// The archive check on exact byte buffers and on files.
#include "archive_builder.h"
#include "check_archive.h"
#include "temp_dir.h"

#include <cerrno>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>

using namespace test_support;

namespace {

enum class Verdict { accepted, invalid_file, bad_magic };

Verdict verdict_of(const char *message)
{
    if (message == nullptr) {
        return Verdict::accepted;
    }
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

LocalHeader with_extra(const Bytes &extra)
{
    LocalHeader header;
    header.extra = extra;
    return header;
}

LocalHeader named(const Bytes &name, const Bytes &extra)
{
    LocalHeader header;
    header.name = name;
    header.extra = extra;
    return header;
}

struct BytesCase {
    const char *name;
    Bytes bytes;
    Verdict expected;
};

std::ostream &operator<<(std::ostream &out, const BytesCase &c)
{
    return out << c.name;
}

Bytes with_signature(std::uint32_t signature)
{
    LocalHeader header = with_extra(marker_block());
    header.signature = signature;
    return header.build();
}

Bytes with_extra_length(std::uint16_t length)
{
    LocalHeader header = named(filler(8), filler(length, 0));
    return header.build() + filler(8);
}

// The largest beginning read: a header whose name fills up to the last
// marker byte, so that the extra field ends exactly at byte 65,535.
Bytes full_read_with_marker_at_end()
{
    const std::size_t name_size = archive_read_size - 30 - 4;
    return named(filler(name_size), marker_block()).build();
}

std::vector<BytesCase> bytes_cases()
{
    LocalHeader overshoot = with_extra(extra_block(0x0001, 100) + marker_block());
    LocalHeader one_past = with_extra(marker_block());
    one_past.extra_length = 5;
    LocalHeader cut_header = with_extra(extra_block(0x0001, 0) + le16(marker_id));
    LocalHeader fe_ca_in_data = named(filler(4), extra_block(0x0001, 4, le16(marker_id) + le16(0)));
    LocalHeader long_fields = named(filler(200), marker_block());
    long_fields.name_length = 0xFFFF;
    long_fields.extra_length = 0xFFFF;
    LocalHeader data_past_end = with_extra(marker_block(0xFFFF));
    data_past_end.rest = filler(10);

    return {
        {"empty", {}, Verdict::invalid_file},
        {"one byte", filler(1), Verdict::invalid_file},
        {"34 bytes: header, empty name, marker block", named({}, marker_block()).build(), Verdict::invalid_file},
        {"35 bytes: header, one-byte name, marker block", with_extra(marker_block()).build(), Verdict::accepted},
        {"34 bytes of anything", filler(34, 0xFF), Verdict::invalid_file},
        {"35 bytes of anything", filler(35, 0xFF), Verdict::bad_magic},
        {"signature in the other byte order", with_signature(0x504B0304), Verdict::bad_magic},
        {"central directory signature", with_signature(0x02014B50), Verdict::bad_magic},
        {"data in front of the local header", filler(1) + with_extra(marker_block()).build(), Verdict::bad_magic},
        {"marker only block, data size 0", named(text("app.txt"), marker_block()).build(), Verdict::accepted},
        {"marker second", with_extra(extra_block(0x0001, 3, filler(3)) + marker_block()).build(), Verdict::accepted},
        {"marker last of three, data size 0",
         with_extra(extra_block(0x5455, 5, filler(5)) + extra_block(0x7875, 0) + marker_block()).build(),
         Verdict::accepted},
        {"marker with data", with_extra(marker_block(2, filler(2)) + extra_block(1, 0)).build(), Verdict::accepted},
        {"walk overshoots a later marker", overshoot.build() + filler(100), Verdict::bad_magic},
        {"block starting CA FE", with_extra(extra_block(0xFECA, 0)).build(), Verdict::bad_magic},
        {"FE CA in the file name", named(le16(marker_id) + le16(0), extra_block(1, 0)).build(), Verdict::bad_magic},
        {"FE CA in a block's data", fe_ca_in_data.build(), Verdict::bad_magic},
        {"marker data size past the extra field", with_extra(marker_block(500)).build() + filler(4), Verdict::accepted},
        {"marker data size past the bytes read", data_past_end.build(), Verdict::accepted},
        {"extra field length 0", with_extra_length(0), Verdict::bad_magic},
        {"extra field length 1", with_extra_length(1), Verdict::bad_magic},
        {"extra field length 2", with_extra_length(2), Verdict::bad_magic},
        {"extra field length 3", with_extra_length(3), Verdict::bad_magic},
        {"extra field one byte past the bytes read", one_past.build(), Verdict::bad_magic},
        {"block header cut by the end of the extra field", cut_header.build() + filler(8), Verdict::bad_magic},
        {"name and extra lengths of 65535", long_fields.build(), Verdict::bad_magic},
        {"marker in a later local header only",
         with_extra(extra_block(1, 0)).build() + with_extra(marker_block()).build(), Verdict::bad_magic},
        {"all 65535 bytes, extra field ends at the last", full_read_with_marker_at_end(), Verdict::accepted},
        {"all 65535 bytes, extra field one byte longer",
         [] {
             Bytes bytes = full_read_with_marker_at_end();
             bytes[28] = 5;  // extra field length 5, one more than present
             return bytes;
         }(),
         Verdict::bad_magic},
    };
}

class CheckArchiveBytes : public testing::TestWithParam<BytesCase> {};

TEST_P(CheckArchiveBytes, JudgesTheBeginning)
{
    EXPECT_EQ(check_exact(GetParam().bytes), GetParam().expected) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckArchiveBytes, testing::ValuesIn(bytes_cases()));

TEST(CheckArchiveBytes, FailedReadIsInvalidFile)
{
    const unsigned char nothing[1] = {0};
    EXPECT_EQ(verdict_of(check_archive_bytes(nothing, -1)), Verdict::invalid_file);
}

TEST(CheckArchiveBytes, LeavesErrnoAlone)
{
    errno = 12345;
    check_exact(filler(40));
    check_exact(with_extra(marker_block()).build());
    EXPECT_EQ(errno, 12345);
}

TEST(CheckArchiveBytes, MessagesAreTheRunnersOwn)
{
    EXPECT_STREQ(invalid_file_message, "invalid file");
    EXPECT_STREQ(bad_magic_message, "invalid file (bad magic number)");
}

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
    errno = 0;
    const Verdict verdict = verdict_of(check_archive(path.c_str()));
    return {verdict, errno};
}

class CheckArchiveFile : public testing::Test {
protected:
    TempDir dir;
};

TEST_F(CheckArchiveFile, ReportsEachOutcomeWithItsErrno)
{
    write_file(dir / "app.jar", application_archive());
    write_file(dir / "plain.zip", application_archive(false));
    write_file(dir / "short", named({}, marker_block()).build());
    write_file(dir / "empty", Bytes{});
    make_directories(dir / "directory");

    const FileOutcome app = check_file(dir / "app.jar");
    EXPECT_EQ(app.verdict, Verdict::accepted);
    EXPECT_EQ(app.error_number, 0);

    const FileOutcome plain = check_file(dir / "plain.zip");
    EXPECT_EQ(plain.verdict, Verdict::bad_magic);
    EXPECT_EQ(plain.error_number, ENOEXEC);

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
    // The header lies within the first 65,535 bytes, the file goes on far past.
    write_file(dir / "large.jar", with_extra(marker_block()).build() + filler(200000));
    EXPECT_EQ(check_file(dir / "large.jar").verdict, Verdict::accepted);

    // The marker is in the file, but its extra field ends past the bytes read.
    LocalHeader beyond = named(filler(65530), extra_block(1, 0) + marker_block());
    write_file(dir / "beyond.jar", beyond.build() + filler(1000));
    EXPECT_EQ(check_file(dir / "beyond.jar").verdict, Verdict::bad_magic);
}

TEST_F(CheckArchiveFile, LeavesNoDescriptorOpen)
{
    write_file(dir / "app.jar", application_archive());
    write_file(dir / "plain.zip", application_archive(false));
    write_file(dir / "short", filler(3));
    make_directories(dir / "directory");
    const int before = open_descriptor_count();
    for (int round = 0; round < 50; ++round) {
        for (const char *name : {"app.jar", "plain.zip", "short", "directory", "missing"}) {
            check_file(dir / name);
        }
    }
    EXPECT_EQ(open_descriptor_count(), before);
}

}  // namespace
