// Field by field, as the format lays them out; what the read-back checks is
// what is written here.
#include "zip/zip_records.h"

#include "base/utf8.h"

#include <iterator>

namespace {

constexpr std::uint16_t made_by_unix = 3U << 8U;
constexpr std::uint32_t dos_directory = 0x10;
// The versions needed to extract: stored, deflated or a directory, ZIP64.
constexpr std::uint16_t version_stored = 10;
constexpr std::uint16_t version_deflated = 20;
constexpr std::uint16_t version_zip64 = 45;
// A local header's ZIP64 block: its header, the size and compressed size.
constexpr std::size_t local_zip64_data = 16;
constexpr std::size_t local_zip64_block = block_header_size + local_zip64_data;

void put_bytes(ByteString &out, const std::string &bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// A 32-bit field, or the mark that its value stands in the ZIP64 block.
std::uint64_t field32(std::uint64_t value)
{
    return value > largest_plain_32 ? in_zip64_32 : value;
}

// Whether a name is UTF-8 with at least one byte beyond ASCII: only then is
// the flag set; other names are stored as their bytes, without it.
bool needs_utf8_flag(const std::string &name)
{
    bool beyond_ascii = false;
    for (std::size_t at = 0; at < name.size();) {
        const std::size_t length = utf8_length(name, at);
        if (length == 0) {
            return false;
        }
        beyond_ascii = beyond_ascii || length > 1;
        at += length;
    }
    return beyond_ascii;
}

bool central_needs_zip64(const EntryRecord &entry)
{
    return entry.size > largest_plain_32 || entry.compressed_size > largest_plain_32 || entry.offset > largest_plain_32;
}

std::uint16_t version_needed(const EntryRecord &entry)
{
    if (local_needs_zip64(entry.size) || central_needs_zip64(entry)) {
        return version_zip64;
    }
    const bool directory = !entry.name.empty() && entry.name.back() == '/';
    return entry.method == method_deflated || directory ? version_deflated : version_stored;
}

// The fields both headers share, from the version needed to the extra
// field's length.
void put_common(ByteString &out, const EntryRecord &entry, DosTime time, std::uint64_t compressed, std::uint64_t size,
                std::size_t extra_length)
{
    put16(out, version_needed(entry));
    put16(out, needs_utf8_flag(entry.name) ? utf8_flag : 0);
    put16(out, entry.method);
    put16(out, time.time);
    put16(out, time.date);
    put32(out, entry.crc);
    put32(out, compressed);
    put32(out, size);
    put16(out, entry.name.size());
    put16(out, extra_length);
}

}  // namespace

DosTime dos_time_of(std::int64_t seconds)
{
    constexpr std::int64_t earliest = 315532800;  // 1980-01-01 00:00:00
    constexpr std::int64_t latest = 4354819198;   // 2107-12-31 23:59:58
    constexpr std::int64_t seconds_per_day = 86400;
    seconds = seconds < earliest ? earliest : seconds > latest ? latest : seconds;
    const std::int64_t days = seconds / seconds_per_day;
    const std::int64_t of_day = seconds % seconds_per_day;
    // The civil date of a day count (Howard Hinnant's algorithm), in the
    // proleptic Gregorian calendar, without any time zone.
    const std::int64_t shifted = days + 719468;
    const std::int64_t era = shifted / 146097;
    const std::int64_t day_of_era = shifted - era * 146097;
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t month_index = (5 * day_of_year + 2) / 153;
    const std::int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
    const std::int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    DosTime time;
    time.time = static_cast<std::uint16_t>((of_day / 3600) << 11U | ((of_day / 60) % 60) << 5U | (of_day % 60) / 2);
    time.date = static_cast<std::uint16_t>((year - 1980) << 9U | month << 5U | day);
    return time;
}

bool local_needs_zip64(std::uint64_t size)
{
    return size > largest_plain_32;
}

std::size_t local_header_length(const EntryRecord &entry, bool first)
{
    return static_cast<std::size_t>(local_header_size + (first ? block_header_size : 0)) + entry.name.size() +
           (local_needs_zip64(entry.size) ? local_zip64_block : 0);
}

ByteString local_header(const EntryRecord &entry, DosTime time, bool first)
{
    const bool zip64 = local_needs_zip64(entry.size);
    ByteString out;
    out.reserve(local_header_length(entry, first));
    put32(out, local_header_signature);
    put_common(out, entry, time, zip64 ? in_zip64_32 : entry.compressed_size, zip64 ? in_zip64_32 : entry.size,
               static_cast<std::size_t>(first ? block_header_size : 0) + (zip64 ? local_zip64_block : 0));
    put_bytes(out, entry.name);
    if (first) {
        out.insert(out.end(), std::begin(marker_block_bytes), std::end(marker_block_bytes));
    }
    if (zip64) {
        put16(out, zip64_block_id);
        put16(out, local_zip64_data);
        put64(out, entry.size);
        put64(out, entry.compressed_size);
    }
    return out;
}

void append_central_record(ByteString &out, const EntryRecord &entry, DosTime time)
{
    // The ZIP64 block holds, in this order, only the fields that overflow.
    ByteString zip64;
    for (const std::uint64_t value : {entry.size, entry.compressed_size, entry.offset}) {
        if (value > largest_plain_32) {
            put64(zip64, value);
        }
    }
    const std::size_t extra_length = zip64.empty() ? 0 : zip64.size() + block_header_size;
    put32(out, directory_record_signature);
    put16(out, made_by_unix | version_needed(entry));
    put_common(out, entry, time, field32(entry.compressed_size), field32(entry.size), extra_length);
    put16(out, 0);  // comment length
    put16(out, 0);  // disk number
    put16(out, 0);  // internal attributes
    const bool directory = !entry.name.empty() && entry.name.back() == '/';
    put32(out, std::uint64_t{entry.unix_mode} << 16U | (directory ? dos_directory : 0));
    put32(out, field32(entry.offset));
    put_bytes(out, entry.name);
    if (!zip64.empty()) {
        put16(out, zip64_block_id);
        put16(out, zip64.size());
        out.insert(out.end(), zip64.begin(), zip64.end());
    }
}

ByteString end_records(std::uint64_t count, std::uint64_t directory_offset, std::uint64_t directory_size)
{
    ByteString out;
    const bool zip64 =
        count > largest_plain_16 || directory_offset > largest_plain_32 || directory_size > largest_plain_32;
    if (zip64) {
        const std::uint64_t zip64_end_offset = directory_offset + directory_size;
        put32(out, zip64_record_signature);
        put64(out, zip64_record_size_after_length);
        put16(out, made_by_unix | version_zip64);
        put16(out, version_zip64);
        put32(out, 0);  // this disk
        put32(out, 0);  // the directory's disk
        put64(out, count);
        put64(out, count);
        put64(out, directory_size);
        put64(out, directory_offset);
        put32(out, locator_signature);
        put32(out, 0);
        put64(out, zip64_end_offset);
        put32(out, 1);  // disks
    }
    put32(out, end_record_signature);
    put16(out, 0);
    put16(out, 0);
    put16(out, count > largest_plain_16 ? in_zip64_16 : count);
    put16(out, count > largest_plain_16 ? in_zip64_16 : count);
    put32(out, field32(directory_size));
    put32(out, field32(directory_offset));
    put16(out, 0);  // comment length
    return out;
}
