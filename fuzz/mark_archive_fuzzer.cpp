// Fuzz target for marking: the input is an archive in memory, which libzip
// reads from a buffer and rewrites into it, and which the tool then reads
// back as it does a file. Either the tool refuses it (before writing, or in
// its read-back), or the result passes the runner's check and holds the
// input's entries, as a second, independent reading of both sides shows.
#include "check_archive.h"
#include "mark.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>
#include <zip.h>

namespace {

using Entry = std::tuple<std::string, zip_uint32_t, zip_uint64_t, zip_uint64_t>;

struct SourceFree {
    void operator()(zip_source_t *source) const { zip_source_free(source); }
};

// Name, CRC and sizes of every entry, read afresh; false when unreadable.
bool list_entries(const std::vector<unsigned char> &bytes, std::vector<Entry> &entries)
{
    zip_source_t *source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, nullptr);
    zip_t *archive = source != nullptr ? zip_open_from_source(source, ZIP_RDONLY, nullptr) : nullptr;
    if (archive == nullptr) {
        zip_source_free(source);
        return false;
    }
    bool readable = true;
    for (zip_int64_t index = 0; index < zip_get_num_entries(archive, 0) && readable; ++index) {
        zip_stat_t stat;
        readable = zip_stat_index(archive, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW, &stat) == 0;
        if (readable) {
            entries.emplace_back(stat.name, stat.crc, stat.size, stat.comp_size);
        }
    }
    zip_discard(archive);
    return readable;
}

std::vector<unsigned char> contents(zip_source_t *source)
{
    std::vector<unsigned char> bytes;
    if (zip_source_open(source) != 0) {
        std::abort();
    }
    unsigned char block[8192];
    zip_int64_t got = 0;
    while ((got = zip_source_read(source, block, sizeof block)) > 0) {
        bytes.insert(bytes.end(), block, block + got);
    }
    zip_source_close(source);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::vector<unsigned char> input(data, data + size);
    const ssize_t count = static_cast<ssize_t>(std::min<std::size_t>(size, archive_read_size));
    const std::vector<unsigned char> beginning(input.begin(), input.begin() + count);
    if (check_archive_bytes(beginning.data(), count) == nullptr || !refuse_beginning(beginning.data(), count).empty()) {
        return 0;  // left alone, or refused before libzip reads it
    }
    // The input goes in through the source's own write side, so that libzip
    // holds it in memory of its own: once a rewrite has committed, libzip 1.7
    // frees the buffer a source was created over, even one it was told not to.
    const std::unique_ptr<zip_source_t, SourceFree> source(zip_source_buffer_create(nullptr, 0, 0, nullptr));
    if (!source || zip_source_begin_write(source.get()) != 0 ||
        zip_source_write(source.get(), data, size) != static_cast<zip_int64_t>(size) ||
        zip_source_commit_write(source.get()) != 0) {
        std::abort();
    }
    std::vector<EntryRecord> records;
    if (!mark_source(source.get(), beginning.data(), count, records).empty() ||
        !verify_marked(source.get(), records).empty()) {
        return 0;  // refused
    }
    const std::vector<unsigned char> output = contents(source.get());
    const auto output_count = static_cast<ssize_t>(std::min<std::size_t>(output.size(), archive_read_size));
    std::vector<Entry> before;
    std::vector<Entry> after;
    if (check_archive_bytes(output.data(), output_count) != nullptr || !list_entries(input, before) ||
        !list_entries(output, after) || before != after) {
        std::abort();
    }
    return 0;
}
