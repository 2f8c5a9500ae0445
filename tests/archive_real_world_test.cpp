// The archive tool on ZIP files as people have them: bytes after the end
// record, ZIP64 blocks beside plain fields, look-alike records, comments at
// their limits, times in the repeated autumn hour; and on what cannot be
// marked exactly (damaged entries, records that share a header, segments,
// counts that disagree), refused with their reason before anything is
// written. The fixtures are crafted here field by field or made by real
// producers where they are installed.
#include "archive_tool_fixture.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace test_support;

namespace {

std::string le(std::uint64_t value, unsigned width)
{
    std::string bytes;
    for (unsigned byte = 0; byte < width; ++byte) {
        bytes += static_cast<char>((value >> (8U * byte)) & 0xFFU);
    }
    return bytes;
}

std::uint32_t crc32_of(const std::string &data)
{
    std::uint32_t crc = 0xFFFFFFFFU;
    for (const char character : data) {
        crc ^= static_cast<unsigned char>(character);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1U) ^ (0xEDB88320U & (0U - (crc & 1U)));
        }
    }
    return ~crc;
}

// A stored entry of a crafted archive.
struct Entry {
    std::string name = "a.txt";
    std::string data = "first entry\n";
    std::uint64_t hole = 0;  // zero bytes after data, left as a hole in the file
    std::uint16_t local_flags = 0;
    std::string local_extra;
    std::uint16_t time = 0x5000;
    std::uint16_t date = 0x5221;
    std::string comment;  // the directory record's
    std::string central_extra;
};

Entry make_entry(const std::string &name, const std::string &data, std::uint64_t hole = 0)
{
    Entry made;
    made.name = name;
    made.data = data;
    made.hole = hole;
    return made;
}

// How the ZIP64 blocks of the directory records hold the offset.
enum class Zip64Blocks {
    none,
    all_full,      // sizes and offset 0xFFFFFFFF, all three in the block
    offset_twice,  // sizes 0xFFFFFFFF; the block holds both sizes and the offset, and so does the 32-bit field
    every_field    // no field 0xFFFFFFFF; a block of 28 bytes holds them all, the disk too
};

// A crafted archive, written field by field with pwrite (holes stay holes).
struct Crafted {
    std::vector<Entry> entries = {Entry{}, make_entry("b.txt", "second entry\n")};
    std::string before;  // bytes before the first entry; the offsets do not count them
    bool zip64 = false;  // a ZIP64 end record and locator
    Zip64Blocks blocks = Zip64Blocks::none;
    std::string comment;
    std::string after;  // bytes after the end record's comment
    std::uint16_t end_disk = 0;
    std::uint16_t last_record_disk = 0;
    std::optional<std::uint64_t> entries_here;  // the end records' counts, where they lie
    std::optional<std::uint64_t> entries_total;
    std::optional<std::uint64_t> first_compressed;  // the first record's compressed size, where it lies
    std::size_t lying_record = 0;                   // or that of this record
    std::size_t more_records_at_zero = 0;           // records for the first entry besides its own
    bool last_record_twice = false;                 // the last entry's record, and again
    std::optional<std::uint64_t> directory_size;    // the end records' directory size, where it lies
    bool encrypted_directory = false;               // the directory's bytes masked
    bool zip64_record_lost = false;                 // the locator points at no ZIP64 end record
    std::uint64_t last_block_skew = 0;              // added to the offset in the last record's ZIP64 block
    std::optional<std::uint16_t> plain_entries;     // the end record's counts beside ZIP64 records, where they lie
    std::string between;                            // bytes between the directory and the end records
    std::uint32_t locator_disks = 1;                // the ZIP64 locator's count of disks
    std::optional<std::uint32_t> plain_offset;      // the end record's directory offset, where it lies
    bool first_unlisted = false;                    // no directory record for the first entry

    void write(const std::string &path) const;
    std::string bytes(const std::string &scratch) const
    {
        write(scratch);
        std::string written = read_file(scratch);
        unlink(scratch.c_str());
        return written;
    }
};

std::string local_header(const Entry &entry, bool zip64_sizes)
{
    const std::uint64_t size = entry.data.size() + entry.hole;
    const std::string extra = zip64_sizes ? le(1, 2) + le(16, 2) + le(size, 8) + le(size, 8) : std::string();
    const std::uint32_t crc = entry.hole == 0 ? crc32_of(entry.data) : 0;
    const std::uint64_t stored = zip64_sizes ? 0xFFFFFFFFU : size;
    return le(0x04034B50, 4) + le(zip64_sizes ? 45 : 10, 2) + le(entry.local_flags, 2) + le(0, 2) + le(entry.time, 2) +
           le(entry.date, 2) + le(crc, 4) + le(stored, 4) + le(stored, 4) + le(entry.name.size(), 2) +
           le(extra.size() + entry.local_extra.size(), 2) + entry.name + extra + entry.local_extra;
}

// compressed: the compressed size the record gives, where it lies (else
// the entry's size).
std::string directory_record(const Entry &entry, std::uint64_t offset, Zip64Blocks blocks, std::uint16_t disk,
                             const std::uint64_t *compressed, std::uint64_t block_skew = 0)
{
    const std::uint64_t size = entry.data.size() + entry.hole;
    std::string extra;
    std::uint64_t stored_size = size;
    std::uint64_t stored_compressed = compressed != nullptr ? *compressed : size;
    std::uint64_t stored_offset = offset;
    if (blocks == Zip64Blocks::every_field) {
        extra =
            le(1, 2) + le(28, 2) + le(size, 8) + le(stored_compressed, 8) + le(offset + block_skew, 8) + le(disk, 4);
    } else if (blocks != Zip64Blocks::none) {
        extra = le(1, 2) + le(24, 2) + le(size, 8) + le(stored_compressed, 8) + le(offset + block_skew, 8);
        stored_size = 0xFFFFFFFFU;
        stored_compressed = stored_size;
        stored_offset = blocks == Zip64Blocks::all_full ? 0xFFFFFFFFU : offset;
    }
    extra += entry.central_extra;
    const std::uint32_t crc = entry.hole == 0 ? crc32_of(entry.data) : 0;
    return le(0x02014B50, 4) + le(0x031E, 2) + le(extra.empty() ? 10 : 45, 2) + le(entry.local_flags & 0x0800U, 2) +
           le(0, 2) + le(entry.time, 2) + le(entry.date, 2) + le(crc, 4) + le(stored_compressed, 4) +
           le(stored_size, 4) + le(entry.name.size(), 2) + le(extra.size(), 2) + le(entry.comment.size(), 2) +
           le(disk, 2) + le(0, 2) + le(0100644U << 16U, 4) + le(stored_offset, 4) + entry.name + extra + entry.comment;
}

void Crafted::write(const std::string &path) const
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    std::uint64_t at = 0;
    auto put = [&](const std::string &bytes) {
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
        at += bytes.size();
    };
    put(before);
    const std::uint64_t base = at;
    std::vector<std::uint64_t> offsets;
    for (const Entry &entry : entries) {
        offsets.push_back(at - base);
        put(local_header(entry, blocks == Zip64Blocks::all_full || blocks == Zip64Blocks::offset_twice));
        put(entry.data);
        at += entry.hole;
    }
    const std::uint64_t directory_at = at - base;
    std::string directory;
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const bool last = index + 1 == entries.size();
        if (index == 0 && first_unlisted) {
            continue;
        }
        directory += directory_record(entries[index], offsets[index], blocks, last ? last_record_disk : 0,
                                      index == lying_record && first_compressed ? &*first_compressed : nullptr,
                                      last ? last_block_skew : 0);
        for (std::size_t more = 0; index == 0 && more < more_records_at_zero; ++more) {
            directory += directory_record(entries[0], 0, blocks, 0, nullptr);
        }
    }
    if (last_record_twice) {
        directory += directory_record(entries.back(), offsets.back(), blocks, 0, nullptr);
    }
    if (encrypted_directory) {
        for (char &byte : directory) {
            byte = static_cast<char>(byte ^ 0x5A);
        }
    }
    put(directory);
    put(between);
    const std::uint64_t count =
        entries.size() + more_records_at_zero + (last_record_twice ? 1 : 0) - (first_unlisted ? 1 : 0);
    const std::uint64_t here = entries_here.value_or(count);
    const std::uint64_t total = entries_total.value_or(count);
    const std::uint64_t size = directory_size.value_or(directory.size());
    if (zip64) {
        const std::uint64_t zip64_at = at - base;
        put(le(zip64_record_lost ? 0x06064B51 : 0x06064B50, 4) + le(44, 8) + le(0x031E, 2) + le(45, 2) +
            le(end_disk, 4) + le(0, 4) + le(here, 8) + le(total, 8) + le(size, 8) + le(directory_at, 8));
        put(le(0x07064B50, 4) + le(0, 4) + le(zip64_at, 8) + le(locator_disks, 4));
    }
    const auto clip16 = [this](std::uint64_t value) {
        return zip64 ? plain_entries.value_or(0xFFFFU) : value & 0xFFFFU;
    };
    put(le(0x06054B50, 4) + le(end_disk, 2) + le(0, 2) + le(clip16(here), 2) + le(clip16(total), 2) +
        le(zip64 ? 0xFFFFFFFFU : size, 4) +
        le(plain_offset.value_or(std::min<std::uint64_t>(directory_at, 0xFFFFFFFFU)), 4) + le(comment.size(), 2) +
        comment + after);
    close(fd);
}

// An archive whose first local header carries a flag bit 0x2000.
Crafted with_local_flag(std::uint16_t flag)
{
    Crafted crafted;
    crafted.entries[0].local_flags = flag;
    return crafted;
}

class RealWorld : public ArchiveTool {
protected:
    // Marked to a copy and in place, both under a time zone with a repeated
    // hour: both the exact edit of the input, accepted by the runner.
    void expect_exact_marking(const std::string &name) const
    {
        const std::string original = work + "/" + name;
        const std::string pristine = dir / ("pristine-" + name);
        ASSERT_TRUE(shell("cp --sparse=always '" + original + "' '" + pristine + "'").exited_with(0));
        const std::string copy = dir / ("copy-" + name);
        const Outcome to_copy = tool_run({"mark", "-o", copy, original}, {"TZ=Europe/Berlin"});
        EXPECT_TRUE(to_copy.exited_with(0)) << name << ": " << to_copy.describe();
        const Outcome in_place = tool_run({"mark", original}, {"TZ=Europe/Berlin"});
        EXPECT_TRUE(in_place.exited_with(0)) << name << ": " << in_place.describe();
        EXPECT_EQ(unmark_differences(copy, pristine), "") << name << ", marked to a copy";
        EXPECT_EQ(unmark_differences(original, pristine), "") << name << ", marked in place";
        EXPECT_EQ(tool_run({"check", original}).out, original + ": application archive\n") << name;
        EXPECT_TRUE(runner_accepts(original)) << name;
        unlink(copy.c_str());
        unlink(pristine.c_str());
    }
};

// A comment of `length` bytes, none of which looks like a record.
std::string comment_of(std::size_t length)
{
    std::string comment;
    while (comment.size() < length) {
        comment += "the archive's comment. ";
    }
    return comment.substr(0, length);
}

TEST_F(RealWorld, MarksWhatReadersRead)
{
    struct Case {
        const char *file;
        const char *tool;     // a producer needed on PATH, or empty
        std::string command;  // run in work/, or empty for a crafted file
        Crafted crafted;
    };
    Crafted padded;
    padded.after = std::string(8192, '\0');
    Crafted junk;
    junk.comment = "an archive comment";
    junk.after = "junk at end";
    Crafted zip64_padded;
    zip64_padded.zip64 = true;
    zip64_padded.after = std::string(100, '\0');
    Crafted sizes_and_offset;
    sizes_and_offset.blocks = Zip64Blocks::all_full;
    Crafted offset_twice;
    offset_twice.blocks = Zip64Blocks::offset_twice;
    Crafted every_field;
    every_field.blocks = Zip64Blocks::every_field;
    // The end record's signature across the border of the search's last
    // two 256 KiB stretches.
    Crafted across_search_border;
    across_search_border.after = std::string((256U << 10U) - 22 + 2, '\0');
    Crafted offset_twice_padded = offset_twice;
    offset_twice_padded.after = "\n";
    // 65,537 entries without ZIP64 records: the end record's count kept
    // its low 16 bits, as some writers do, and readers read them all.
    Crafted wrapped;
    wrapped.entries.assign(65537, make_entry("e", ""));
    wrapped.entries[0] = Entry{};
    // The archive comment ends in a locator and an end record look-alike.
    Crafted locator_in_comment;
    locator_in_comment.comment =
        "see: PK\x06\x07" + le(0, 4) + le(3, 8) + le(1, 4) + "PK\x05\x06" + std::string(18, '\0');
    Crafted record_in_comment;
    record_in_comment.comment = "PK\x05\x06" + std::string(18, '\0') + "!";
    // The last directory record's comment ends in what looks like a ZIP64
    // locator pointing into the first header: readers take the end record,
    // which holds up on its own.
    Crafted locator_in_record;
    locator_in_record.entries[1].comment = "PK\x06\x07" + le(0, 4) + le(3, 8) + le(1, 4);
    Crafted longest_comment;
    longest_comment.comment = comment_of(0xFFFF);
    // The end record lies further from the end than a 16-bit comment
    // reaches: readers search the whole tail.
    Crafted longest_comment_and_more = longest_comment;
    longest_comment_and_more.after = "x";
    // The last name ends in a ZIP64 locator look-alike pointing at offset
    // 0, just before the end record; so does the archive comment.
    const std::string locator_at_zero = std::string("PK\x06\x07", 4) + le(0, 4) + le(0, 8) + le(1, 4);
    Crafted locator_in_name;
    locator_in_name.entries[1].name = "b" + locator_at_zero;
    Crafted locator_ends_comment;
    locator_ends_comment.comment = "see: " + locator_at_zero;
    // The first local header says its directory is encrypted; it is not.
    Crafted flag_but_plain = with_local_flag(0x2000);
    // 02:30 on 2021-10-31, which Europe/Berlin has twice, and 2021-07-01.
    Crafted autumn;
    autumn.entries[0].time = (2U << 11U) | (30U << 5U);
    autumn.entries[0].date = ((2021 - 1980) << 9U) | (10U << 5U) | 31U;
    autumn.entries[1].time = (12U << 11U);
    autumn.entries[1].date = ((2021 - 1980) << 9U) | (7U << 5U) | 1U;
    // The directory starts at 0xFFFFFFFC: its end record's 32-bit field
    // fills up with the mark, the ZIP64 end record holds it.
    Crafted directory_near_4gib;
    directory_near_4gib.zip64 = true;
    directory_near_4gib.entries = {make_entry("a", "", 0xFFFFFFFCU - 31 - 31), make_entry("b", "")};
    // At 0xFFFFFFFB, moved to 0xFFFFFFFF: the 32-bit field then says that the
    // ZIP64 end record holds the offset.
    Crafted directory_to_4gib;
    directory_to_4gib.zip64 = true;
    directory_to_4gib.entries = {make_entry("a", "", 0xFFFFFFFBU - 31 - 31), make_entry("b", "")};
    // The first extra field 252 bytes long (alignment padding, block
    // 0xD935): with the marker its length no longer fits in its low byte.
    Crafted padded_extra;
    padded_extra.entries[0].local_extra = le(0xD935, 2) + le(248, 2) + std::string(248, '\0');
    // Seventeen entries, the directory records' comments so long that the
    // last record's offset field (0x2FE, whose low byte carries when 4 is
    // added) lies across the result's byte 1 MiB after the marker block:
    // the record at 1 MiB - 8 of the original.
    Crafted across_mib;
    across_mib.entries = {make_entry("a.txt", std::string(236, 'd'))};
    for (char letter = 'a'; letter < 'a' + 16; ++letter) {
        across_mib.entries.push_back(make_entry(std::string("c") + letter + letter, ""));
    }
    const std::size_t headers = 35 + 236 + 16 * 33;
    for (std::size_t index = 1; index < 16; ++index) {
        across_mib.entries[index].comment = std::string(0xFFFF, 'c');
    }
    across_mib.entries[0].comment =
        std::string((1U << 20U) - 8 - headers - (46 + 5) - std::size_t{15} * (46 + 3 + 0xFFFF), 'c');
    const Case cases[] = {
        {"python-newline.zip",
         "python3",
         "python3 -c \"import zipfile; z=zipfile.ZipFile('python-newline.zip','w'); z.writestr('a','x'); z.close()\" "
         "&& printf '\\n' >> python-newline.zip",
         {}},
        {"python-appended.zip",
         "python3",
         "python3 -c \"import zipfile; z=zipfile.ZipFile('python-appended.zip','w'); z.writestr('a/b.txt','x'*999); "
         "z.comment=b'made here'; z.close()\" && printf 'appended bytes' >> python-appended.zip",
         {}},
        {"bsdtar-pipe.zip",
         "bsdtar",
         "mkdir -p src/F && seq 1 300 > src/F/x && cd src && bsdtar --format zip -cf - F | cat > ../bsdtar-pipe.zip && "
         "cd .. && rm -r src",
         {}},
        {"zip-zip64-appended.zip",
         "zip",
         "seq 1 999 > x && zip -q -fz zip-zip64-appended.zip x && rm x && printf 'appended' >> zip-zip64-appended.zip",
         {}},
        {"padded.zip", "", "", padded},
        {"zip64-padded.zip", "", "", zip64_padded},
        {"junk-at-end.zip", "", "", junk},
        {"zip64-sizes-and-offset.zip", "", "", sizes_and_offset},
        {"zip64-offset-twice.zip", "", "", offset_twice},
        {"zip64-offset-twice-padded.zip", "", "", offset_twice_padded},
        {"zip64-every-field-28-bytes.zip", "", "", every_field},
        {"end-record-across-search-border.zip", "", "", across_search_border},
        {"count-wrapped.zip", "", "", wrapped},
        {"locator-in-comment.zip", "", "", locator_in_comment},
        {"record-in-comment.zip", "", "", record_in_comment},
        {"locator-in-record.zip", "", "", locator_in_record},
        {"longest-comment.zip", "", "", longest_comment},
        {"longest-comment-and-more.zip", "", "", longest_comment_and_more},
        {"locator-look-alike-in-name.zip", "", "", locator_in_name},
        {"locator-look-alike-ends-comment.zip", "", "", locator_ends_comment},
        {"python-locator-ends-comment.zip",
         "python3",
         "python3 -c \"import zipfile; z=zipfile.ZipFile('python-locator-ends-comment.zip','w'); "
         "z.writestr('a','x'*50); z.comment=b'PK\\x06\\x07'+bytes(12)+b'\\x01\\x00\\x00\\x00'; z.close()\"",
         {}},
        {"flag-0x2000-plain-directory.zip", "", "", flag_but_plain},
        {"autumn-hour.zip", "", "", autumn},
        {"directory-near-4gib.zip", "", "", directory_near_4gib},
        {"directory-to-4gib.zip", "", "", directory_to_4gib},
        {"padded-extra.zip", "", "", padded_extra},
        {"offset-across-1mib.zip", "", "", across_mib},
    };
    std::string missing;
    for (const Case &c : cases) {
        if (*c.tool != '\0' && !shell(std::string("command -v ") + c.tool).exited_with(0)) {
            missing += std::string(missing.empty() ? "" : ", ") + c.file + " (no " + c.tool + ")";
            continue;
        }
        if (c.command.empty()) {
            c.crafted.write(work + "/" + c.file);
        } else {
            const Outcome made = shell("cd work && " + c.command);
            ASSERT_TRUE(made.exited_with(0)) << c.file << ": " << made.describe();
        }
        const Outcome checked = tool_run({"check", "work/" + std::string(c.file)});
        EXPECT_NE(checked.out.find("` adds one\n"), std::string::npos) << c.file << ": " << checked.describe();
        expect_exact_marking(c.file);
        unlink((work + "/" + c.file).c_str());
    }
    if (!missing.empty()) {
        GTEST_SKIP() << "not made, for want of the producer: " << missing;
    }
}

// What mark cannot do exactly, it refuses with its reason before it writes
// anything: the input stays as it was and nothing is left beside it. check
// names the same reason instead of advising a mark that would fail.
TEST_F(RealWorld, RefusesWhatItCannotMarkExactlyBeforeWriting)
{
    const std::string split = "part of a split or multi-disk archive; join its segments first (zip -s 0 IN.zip --out "
                              "OUT.zip)";
    const std::string spanning = "one whole ZIP archive with a 4-byte spanning marker before its first entry, which "
                                 "the runner cannot take (and marking cannot remove)";
    struct Case {
        const char *file;
        Crafted crafted;
        std::string raw;     // written instead of the crafted archive, where set
        std::string reason;  // mark's
        std::string check;   // check's reason, where it is not mark's advice
    };
    Crafted into_directory;
    into_directory.entries.resize(1);
    into_directory.first_compressed = 13;
    Crafted into_next;
    into_next.first_compressed = 13;
    // The data as long as its header's extra field says it begins later.
    Crafted into_next_past_extra = into_next;
    into_next_past_extra.entries[0].local_extra = le(0xD935, 2) + le(4, 2) + "pad.";
    Crafted named_with_newline = into_next;
    named_with_newline.entries[0].name = "a\nforged: application archive";
    Crafted offsets_differ;
    offsets_differ.blocks = Zip64Blocks::offset_twice;
    offsets_differ.last_block_skew = 1;
    Crafted overflowing;
    overflowing.blocks = Zip64Blocks::offset_twice;
    overflowing.first_compressed = 0xFFFFFFFFFFFFFFF0U;
    Crafted shared;
    shared.more_records_at_zero = 1;
    Crafted shared_later;
    shared_later.last_record_twice = true;
    Crafted many_shared;
    many_shared.entries.resize(1);
    many_shared.zip64 = true;
    many_shared.more_records_at_zero = 200000;
    Crafted end_disk;
    end_disk.end_disk = 1;
    Crafted record_disk;
    record_disk.last_record_disk = 1;
    Crafted counts;
    counts.entries_here = 1;
    Crafted encrypted = with_local_flag(0x2000);
    encrypted.encrypted_directory = true;
    Crafted stray;
    stray.entries[0].local_extra = le(0x5455, 2) + le(1, 2) + "x" + "abc";
    Crafted past_extra;
    past_extra.entries[0].local_extra = le(0x5455, 2) + le(9, 2) + "x";
    Crafted directory_at_4gib;
    directory_at_4gib.entries = {make_entry("a", "", 0xFFFFFFFBU - 31 - 31), make_entry("b", "")};
    Crafted entry_at_4gib;
    entry_at_4gib.entries = {make_entry("a", "", 0xFFFFFFFBU - 31), make_entry("b", "")};
    entry_at_4gib.zip64 = true;
    Crafted huge_directory;
    huge_directory.zip64 = true;
    huge_directory.entries = {make_entry("a", "x", 8192)};
    huge_directory.directory_size = 1ULL << 62U;
    huge_directory.entries_here = huge_directory.entries_total = 1ULL << 60U;
    Crafted huge_count;
    huge_count.zip64 = true;
    huge_count.entries = {make_entry("a", "x", 8192)};
    huge_count.entries_here = huge_count.entries_total = 1ULL << 60U;
    Crafted lost_locator;
    lost_locator.zip64 = true;
    lost_locator.zip64_record_lost = true;
    Crafted end_records_disagree;
    end_records_disagree.zip64 = true;
    end_records_disagree.plain_entries = 3;
    Crafted locator_two_disks;
    locator_two_disks.zip64 = true;
    locator_two_disks.locator_disks = 2;
    Crafted offsets_disagree;
    offsets_disagree.zip64 = true;
    offsets_disagree.plain_offset = 7;
    Crafted first_unlisted;
    first_unlisted.first_unlisted = true;
    Crafted gap_before_end;
    gap_before_end.between = "gap!!";
    Crafted local_zip64_twice;
    const std::string zip64_block = le(1, 2) + le(16, 2) + std::string(16, '\0');
    local_zip64_twice.entries[1].local_extra = zip64_block + zip64_block;
    Crafted central_block_past_extra;
    central_block_past_extra.entries[1].central_extra = le(0x5455, 2) + le(9, 2) + "x";
    Crafted local_more_data;
    local_more_data.first_compressed = 5;
    // b.txt's 13 bytes of data follow its header's 9-byte extra field; its
    // record gives it 18, 5 into c.txt's header.
    Crafted into_later_extra;
    into_later_extra.entries.push_back(make_entry("c.txt", "third entry\n"));
    into_later_extra.entries[1].local_extra = le(0x5455, 2) + le(5, 2) + "12345";
    into_later_extra.lying_record = 1;
    into_later_extra.first_compressed = 18;
    Entry flagged;
    flagged.local_flags = 0x2000;
    const std::string flagged_alone = local_header(flagged, false) + flagged.data;
    const std::string two_archives = Crafted{}.bytes(dir / "first.zip") + Crafted{}.bytes(dir / "second.zip");
    Crafted past_end;
    past_end.comment = "abc";
    std::string comment_past_end = past_end.bytes(dir / "comment.zip");
    comment_past_end.resize(comment_past_end.size() - 2);
    Entry only;
    const std::string directory_first = directory_record(only, 51, Zip64Blocks::none, 0, nullptr) +
                                        local_header(only, false) + only.data + le(0x06054B50, 4) + le(0, 4) +
                                        le(1, 2) + le(1, 2) + le(51, 4) + le(0, 4) + le(0, 2);
    const std::string directory_first_reason =
        "it begins with its central directory, before its entries, where the runner needs the first entry's local "
        "header";
    std::string bare_header = std::string("PK\x03\x04", 4) + std::string(26, '\0');
    // The end record's directory offset short by n: the entries' offsets hold.
    const auto offset_short = [this](long n) {
        std::string bytes = Crafted{}.bytes(work + "/scratch.zip");
        const std::size_t end = bytes.rfind("PK\x05\x06");
        const long offset = static_cast<long>(static_cast<unsigned char>(bytes[end + 16])) |
                            (static_cast<long>(static_cast<unsigned char>(bytes[end + 17])) << 8);
        bytes.replace(end + 16, 4, le(static_cast<std::uint64_t>(offset - n), 4));
        return bytes;
    };
    // An archive whose comment holds a whole second one, ZIP64 or not: the
    // second is what readers read, behind the first.
    const auto inner_archive = [this](bool zip64) {
        Crafted inner;
        inner.zip64 = zip64;
        return inner.bytes(work + "/scratch.zip");
    };
    const auto archive_in_comment = [this](const std::string &inner) {
        Crafted outer;
        outer.comment = inner;
        return outer.bytes(work + "/scratch.zip");
    };
    const std::string in_comment = archive_in_comment(inner_archive(false));
    const std::string zip64_in_comment = archive_in_comment(inner_archive(true));
    const auto before_inner = [](const std::string &bytes, const std::string &inner) {
        return std::to_string(bytes.size() - inner.size()) +
               " bytes of other data (another archive, perhaps) stand before the archive that readers read; marking "
               "would drop them (where they may go, zip -J FILE takes them out first)";
    };
    Crafted gap_of_one;
    gap_of_one.between = "!";
    const auto rival = [](int first, int second) {
        return "its end records at bytes " + std::to_string(first) + " and " + std::to_string(second) +
               " each describe a central directory, and readers differ on which they take; marking would leave it "
               "unreadable to some of them (extract it and make it anew with molvane-archive create)";
    };
    const auto look_alike = [](int at) {
        return "the bytes at " + std::to_string(at) +
               " look like an end record that marking would change, or move against what it points at; readers that "
               "weigh every end record would then read it otherwise (remove what is not the archive's, or extract it "
               "and make it "
               "anew with molvane-archive create)";
    };
    std::string long_name = le(0x04034B50, 4) + std::string(22, '\0') + le(65530, 2) + le(8, 2) +
                            std::string(65530, 'n') + le(0x5455, 2) + le(4, 2) + "abcd" + std::string(1000, '.');
    const Case cases[] = {
        {"into-directory.zip", into_directory, "", "damaged: entry a.txt's data runs into the central directory", ""},
        {"into-next.zip", into_next, "", "damaged: entry a.txt's data runs into the next entry", ""},
        {"into-next-past-extra.zip", into_next_past_extra, "", "damaged: entry a.txt's data runs into the next entry",
         ""},
        {"newline-name.zip", named_with_newline, "",
         "damaged: entry a\\nforged: application archive's data runs into the next entry", ""},
        {"size-overflows.zip", overflowing, "", "damaged: entry a.txt's data runs into the next entry", ""},
        {"offsets-differ.zip", offsets_differ, "",
         "damaged: a central directory record holds two different offsets of its local header", ""},
        {"shared-header.zip", shared, "",
         "damaged: two central directory records point at the local header of entry a.txt", ""},
        {"shared-later-header.zip", shared_later, "",
         "damaged: two central directory records point at the local header of entry b.txt", ""},
        {"200000-records.zip", many_shared, "",
         "damaged: two central directory records point at the local header of entry a.txt", ""},
        {"end-disk.zip", end_disk, "", split, ""},
        {"locator-two-disks.zip", locator_two_disks, "", split, ""},
        {"record-disk.zip", record_disk, "", split, ""},
        {"counts-disagree.zip", counts, "", "damaged: its end record's entry counts disagree", ""},
        {"encrypted-directory.zip", encrypted, "",
         "its central directory is encrypted; marking cannot move the "
         "offsets in it",
         ""},
        {"stray-bytes.zip", stray, "",
         "the first entry's extra field ends in 3 bytes that are no block; a marker block added to it would not be "
         "found (an aligner's padding, perhaps: mark the archive before aligning it, or make it anew with "
         "molvane-archive create)",
         "the first entry's extra field ends in 3 bytes that are no block; molvane-archive mark cannot add a marker "
         "block to it"},
        {"block-past-extra.zip", past_extra, "",
         "the size of block 0x5455 runs past the end of the first entry's extra field; a marker block added to it "
         "would not be found",
         "the size of block 0x5455 runs past the end of the first entry's extra field; molvane-archive mark cannot "
         "add a marker block to it"},
        {"directory-at-4gib.zip", directory_at_4gib, "",
         "the central directory would start past 4 GiB, which its end record cannot hold without ZIP64 records "
         "(rare); marking cannot move it",
         ""},
        {"entry-at-4gib.zip", entry_at_4gib, "",
         "an entry would start past 4 GiB, which its directory record cannot hold without a ZIP64 block (rare); "
         "marking cannot move it",
         ""},
        {"huge-directory.zip", huge_directory, "", "damaged: its central directory is not where its end record says",
         ""},
        {"huge-count.zip", huge_count, "",
         "damaged: its end record and its central directory disagree on the number of entries", ""},
        {"lost-zip64-record.zip", lost_locator, "", "damaged: the ZIP64 end record is not where its locator says", ""},
        {"end-records-disagree.zip", end_records_disagree, "",
         "damaged: its end record and its ZIP64 end record disagree", ""},
        {"end-records-disagree-on-offset.zip", offsets_disagree, "",
         "damaged: its end record and its ZIP64 end record disagree", ""},
        {"first-entry-unlisted.zip", first_unlisted, "",
         "damaged: no central directory record points at the entry at the start of the file", ""},
        {"gap-before-end-record.zip", gap_before_end, "",
         "damaged: 5 bytes stand between its central directory and its end records", ""},
        {"local-zip64-twice.zip", local_zip64_twice, "",
         "damaged: the local header of entry b.txt holds two ZIP64 blocks", ""},
        {"central-block-past-extra.zip", central_block_past_extra, "",
         "damaged: a central directory record's extra field holds a block that runs past its end", ""},
        {"local-gives-more-data.zip", local_more_data, "",
         "damaged: the local header of entry a.txt gives it more data than its central directory record", ""},
        {"into-next-after-extra.zip", into_later_extra, "", "damaged: entry b.txt's data runs into the next entry", ""},
        {"flag-0x2000-no-end-record.zip",
         {},
         flagged_alone,
         "damaged: it has no end-of-central-directory record (cut short, perhaps)",
         ""},
        {"two-archives.zip",
         {},
         two_archives,
         std::to_string(two_archives.size() / 2) +
             " bytes of other data (another archive, perhaps) stand before the archive that readers read; marking "
             "would drop them (where they may go, zip -J FILE takes them out first)",
         ""},
        {"comment-past-end.zip",
         {},
         comment_past_end,
         "damaged: its end record's comment runs past the end of the file",
         ""},
        {"directory-first.zip", {}, directory_first, directory_first_reason, directory_first_reason},
        {"bare-header.zip",
         {},
         bare_header,
         "damaged: it has no end-of-central-directory record (cut short, perhaps)",
         "30 bytes; an application archive has at least 35"},
        {"long-name.zip",
         {},
         long_name,
         "the first entry's extra field would end after byte 65,535 with the marker",
         "the first entry's extra field ends after the first 65,535 bytes"},
        {"empty-then-junk.zip",
         {},
         std::string("PK\x05\x06", 4) + std::string(18, '\0') + "trailing bytes",
         "an empty ZIP archive: it has no entry to carry the marker",
         "an empty ZIP archive: it has no entry to carry the marker"},
        {"directory-offset-short-by-3.zip",
         {},
         offset_short(3),
         "damaged: its end records put the central directory 3 bytes before where it stands, while its entries' "
         "offsets hold (extract it and make it anew with molvane-archive create)",
         ""},
        {"directory-offset-short-by-1.zip",
         {},
         offset_short(1),
         "damaged: its end records put the central directory 1 byte before where it stands, while its entries' "
         "offsets hold (extract it and make it anew with molvane-archive create)",
         ""},
        {"archive-in-comment.zip", {}, in_comment, before_inner(in_comment, inner_archive(false)), ""},
        {"zip64-archive-in-comment.zip", {}, zip64_in_comment, before_inner(zip64_in_comment, inner_archive(true)), ""},
        {"gap-of-one-byte.zip", gap_of_one, "",
         "damaged: 1 byte stands between its central directory and its end records", ""},
        // Inputs the mark fuzzer found, on which libzip took one end record
        // and the tool another, or read the result otherwise.
        {"mark-oracle-1.zip", {}, read_file(MARK_FUZZ_CORPUS "/mark-oracle-1.zip"), rival(200, 394), ""},
        {"mark-oracle-2.zip", {}, read_file(MARK_FUZZ_CORPUS "/mark-oracle-2.zip"), rival(200, 375), ""},
        {"mark-oracle-3.zip", {}, read_file(MARK_FUZZ_CORPUS "/mark-oracle-3.zip"), look_alike(114), ""},
        {"mark-oracle-4.zip", {}, read_file(MARK_FUZZ_CORPUS "/mark-oracle-4.zip"), look_alike(231), ""},
        {"mark-oracle-5.zip", {}, read_file(MARK_FUZZ_CORPUS "/mark-oracle-5.zip"), look_alike(174), ""},
        {"mark-oracle-6.zip", {}, read_file(MARK_FUZZ_CORPUS "/mark-oracle-6.zip"), rival(389, 580), ""},
        {"mark-oracle-7.zip", {}, read_file(MARK_FUZZ_CORPUS "/mark-oracle-7.zip"), look_alike(1428), ""},
        {"mark-oracle-8.zip", {}, read_file(MARK_FUZZ_CORPUS "/mark-oracle-8.zip"), look_alike(128), ""},
        {"mark-oracle-9.zip", {}, read_file(MARK_FUZZ_CORPUS "/mark-oracle-9.zip"), look_alike(6), ""},
        // An empty directory's end record before the one taken, whose
        // comment holds the ZIP64 locator that moves; and one after it that
        // points into a run of directory signatures.
        {"mark-oracle-10.zip", {}, read_file(MARK_FUZZ_CORPUS "/mark-oracle-10.zip"), look_alike(689), ""},
        {"mark-oracle-11.zip", {}, read_file(MARK_FUZZ_CORPUS "/mark-oracle-11.zip"), look_alike(2217), ""},
        {"mark-oracle-12.zip", {}, read_file(MARK_FUZZ_CORPUS "/mark-oracle-12.zip"), look_alike(1911), ""},
        {"mark-oracle-13.zip", {}, read_file(MARK_FUZZ_CORPUS "/mark-oracle-13.zip"), look_alike(107), ""},
        {"spanning-pk00.zip", {}, "", spanning, spanning},
        {"spanning-pk78.zip", {}, "", spanning, spanning},
    };
    for (const Case &c : cases) {
        const std::string path = work + "/" + c.file;
        if (!c.raw.empty()) {
            write_file(path, c.raw);
        } else {
            Crafted crafted = c.crafted;
            const std::string name = c.file;
            if (name.rfind("spanning-", 0) == 0) {
                crafted.before = name == "spanning-pk00.zip" ? "PK00" : "PK\x07\x08";
            }
            crafted.write(path);
        }
        const std::vector<std::string> before = listing(work);
        const std::string kept = fingerprint(path);
        const Outcome marked = tool_run({"mark", "work/" + std::string(c.file)}, {"TZ=Europe/Berlin"});
        EXPECT_TRUE(marked.exited_with(1)) << c.file << ": " << marked.describe();
        EXPECT_EQ(marked.err, "molvane-archive: work/" + std::string(c.file) + ": " + c.reason + "\n");
        EXPECT_EQ(fingerprint(path), kept) << c.file;
        EXPECT_EQ(listing(work), before) << c.file;
        const Outcome checked = tool_run({"check", "work/" + std::string(c.file)});
        EXPECT_TRUE(checked.exited_with(1)) << c.file << ": " << checked.describe();
        const std::string said = checked.out.substr(std::min(checked.out.size(), checked.out.find(": ") + 2));
        if (c.check.empty()) {
            const std::string advice = "; molvane-archive mark cannot add one: " + c.reason + "\n";
            EXPECT_TRUE(said.size() > advice.size() &&
                        said.compare(said.size() - advice.size(), advice.size(), advice) == 0)
                << c.file << ": " << checked.out;
        } else {
            EXPECT_EQ(said, "not an application archive: " + c.check + "\n") << c.file;
        }
        unlink(path.c_str());
    }
}

// check names what it sees, in words that hold: the length of a stub found
// from the end records (a stub may hold "PK\3\4" itself; a ZIP64 archive's
// records too), a local header at the last place the scan looks, block IDs
// in upper-case hex, advice quoted so that it works when pasted.
TEST_F(RealWorld, CheckNamesWhatItSees)
{
    struct Case {
        const char *file;
        const char *tool;     // a producer needed on PATH, or empty
        std::string command;  // run in work/, or empty for the bytes below
        std::string bytes;
        std::string reason;
    };
    const std::string stub_of = "does not begin with a ZIP local file header; one begins after ";
    const std::string stub_tail = " of other data (a script or a self-extracting stub, perhaps)";
    std::string script = "#!/bin/sh\n# the archive after this script begins with PK\x03\x04 too\nexec molvane \"$0\"\n";
    script += std::string(263 - script.size() - 1, '#') + "\n";
    const std::string python_archive = "python3 -c \"import zipfile; z=zipfile.ZipFile('plain.zip','w'); "
                                       "z.writestr('a.txt','x'*100); z.close()\"";
    Crafted zip64;
    zip64.zip64 = true;
    zip64.before = std::string(70000, '\0');
    Crafted abcd;
    abcd.entries[0].local_extra = le(0xABCD, 2) + le(0, 2);
    const Case cases[] = {
        {"script-stub.app", "python3", python_archive + " && cat script plain.zip > script-stub.app", "",
         stub_of + "263 bytes" + stub_tail},
        {"zip64-stub.zip", "", "", "", stub_of + "70000 bytes" + stub_tail},
        {"zip64-stub-zip.zip", "zip",
         "seq 1 100 > x && zip -q -fz z64.zip x && head -c 70000 /dev/zero > stub && cat stub z64.zip > "
         "zip64-stub-zip.zip && rm x stub z64.zip",
         "", stub_of + "70000 bytes" + stub_tail},
        {"scan-end.zip", "", "", std::string(31, '.') + "PK\x03\x04", stub_of + "31 bytes" + stub_tail},
        {"abcd.zip", "", "", "",
         "the first entry's extra field (blocks 0xABCD) has no marker block; `molvane-archive mark work/abcd.zip` "
         "adds one"},
        {"a$b.zip", "", "", "",
         "the first entry's extra field is empty and has no marker block; `molvane-archive mark 'work/a$b.zip'` "
         "adds one"},
        {"zip-split-one.zip", "zip", "seq 1 100 > x && zip -q -s 1m zip-split-one.zip x && rm x", "",
         "one whole ZIP archive with a 4-byte spanning marker before its first entry, which the runner cannot take "
         "(and marking cannot remove)"},
    };
    write_file(work + "/script", script);
    std::string missing;
    for (const Case &c : cases) {
        const std::string name = c.file;
        if (*c.tool != '\0' && !shell(std::string("command -v ") + c.tool).exited_with(0)) {
            missing += std::string(missing.empty() ? "" : ", ") + c.file + " (no " + c.tool + ")";
            continue;
        }
        if (!c.command.empty()) {
            const Outcome made = shell("cd work && " + c.command);
            ASSERT_TRUE(made.exited_with(0)) << c.file << ": " << made.describe();
        } else if (!c.bytes.empty()) {
            write_file(work + "/" + name, c.bytes);
        } else {
            (name == "zip64-stub.zip" ? zip64 : name == "abcd.zip" ? abcd : Crafted{}).write(work + "/" + name);
        }
        const Outcome checked = tool_run({"check", "work/" + name});
        EXPECT_TRUE(checked.exited_with(1)) << c.file << ": " << checked.describe();
        EXPECT_EQ(checked.out, "work/" + name + ": not an application archive: " + c.reason + "\n");
        // The advice, pasted into a shell, marks the file it names.
        const std::string::size_type begin = checked.out.find("`molvane-archive mark ");
        if (begin != std::string::npos) {
            const std::string command = checked.out.substr(begin + 1, checked.out.rfind('`') - begin - 1);
            const Outcome pasted = shell("PATH=" + dir.path() + ":$PATH && " + command);
            EXPECT_TRUE(pasted.exited_with(0)) << command << ": " << pasted.describe();
            EXPECT_TRUE(runner_accepts(work + "/" + name)) << command;
        }
    }
    if (!missing.empty()) {
        GTEST_SKIP() << "not made, for want of the producer: " << missing;
    }
}

// The read-back and the reads of the original, under faults: a result
// corrupted anywhere in the runner's first 65,535 bytes (entry data too),
// or in a later local header's ZIP64 block, is refused; a failing read is
// named. The original stays and nothing is left.
TEST_F(RealWorld, RefusesWhatTheReadBackOrTheReadsFind)
{
#if SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers' own interceptors would stand in the way of the fault shim";
#endif
    Crafted long_first;
    long_first.entries[0].data = std::string(200000, 'd');
    // Longer than the end record search's first stretch of 256 KiB, read at
    // an offset no other read has.
    Crafted long_tail;
    long_tail.entries[0].data = std::string(300000, 'd');
    const std::uint64_t search_at = long_tail.bytes(dir / "tail.zip").size() - (256U << 10U);
    Crafted zip64_later;
    zip64_later.blocks = Zip64Blocks::all_full;
    zip64_later.entries[0].data = std::string(100000, 'd');
    const std::uint64_t marker_at = 30 + 5;  // "a.txt", no extra field
    const std::uint64_t zip64_marker_at = marker_at + 20;
    // The second local header's ZIP64 block: its compressed size's low byte.
    const std::uint64_t later_block = zip64_marker_at + 100000 + 30 + 5 + 4 + 8;
    const std::string differs = "the marked archive differs from the exact edit of the original";
    const std::vector<std::string> shim = {std::string("LD_PRELOAD=") + FAULT_SHIM};
    // FAULT_COPY_ERRNO=18: the copy goes through the buffer, one write a MiB
    // after the first header's write.
    auto corrupt = [](std::uint64_t at) {
        return std::vector<std::string>{"FAULT_CALL=write", "FAULT_COPY_ERRNO=18", "FAULT_NTH=2",
                                        "FAULT_CORRUPT=" + std::to_string(at)};
    };
    // Another process appending to the original as marking writes the result.
    const std::string appended = "appended meanwhile";
    const std::vector<std::string> append = {"FAULT_CALL=write", "FAULT_NTH=1",
                                             "FAULT_APPEND=work/app.zip:" + appended};
    struct Case {
        const char *name;
        const Crafted &crafted;
        std::vector<std::string> env;
        std::string reason;
        std::string added = {};  // what the original holds at the end besides, added by another process
    };
    const Case cases[] = {
        {"data at byte 10,000", long_first, corrupt(10000 - marker_at - 4), differs},
        {"data at byte 65,534", long_first, corrupt(65534 - marker_at - 4), differs},
        {"a later local ZIP64 block", zip64_later, corrupt(later_block - zip64_marker_at), differs},
        {"a read of the original", long_first, fault("read", 1, EIO), "cannot read: Input/output error"},
        {"a read in the search for the end record",
         long_tail,
         {"FAULT_CALL=pread", "FAULT_AT=" + std::to_string(search_at), "FAULT_NTH=1", "FAULT_ERRNO=5"},
         "cannot read: Input/output error"},
        {"bytes appended to the original meanwhile", long_first, append, differs, appended},
    };
    for (const Case &c : cases) {
        c.crafted.write(work + "/app.zip");
        const std::string original = read_file(work + "/app.zip");
        const Outcome outcome = tool_run({"mark", "work/app.zip"}, shim + c.env);
        EXPECT_TRUE(outcome.exited_with(1)) << c.name << ": " << outcome.describe();
        EXPECT_EQ(outcome.err, "molvane-archive: work/app.zip: " + c.reason + "\n") << c.name;
        EXPECT_TRUE(read_file(work + "/app.zip") == original + c.added) << c.name;
        EXPECT_EQ(listing(work), std::vector<std::string>{"app.zip"}) << c.name;
    }
}

}  // namespace
