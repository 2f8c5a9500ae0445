// Fuzz target for marking: the input is an archive in an anonymous memory
// file, marked into a second one by the tool's own code. Either the tool
// refuses it, leaving the input as it was, or the result is exactly the
// edit: four bytes longer, the marker block after the first header, every
// other byte the input's but the offset fields, whose values differ by 4,
// the runner accepts it, and libzip, the oracle, reads the same entries
// from the result as from an input it reads.
#include "check_archive.h"
#include "libzip_reading.h"
#include "mark/mark.h"
#include "mark/read_back.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

struct MemoryFile {
    int fd = memfd_create("mark-fuzz", MFD_CLOEXEC);
    MemoryFile()
    {
        if (fd < 0) {
            std::abort();
        }
    }
    ~MemoryFile() { close(fd); }
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;

    std::vector<unsigned char> contents() const
    {
        std::vector<unsigned char> bytes(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)));
        if (!bytes.empty() && pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
            std::abort();
        }
        return bytes;
    }
};

std::uint64_t field_value(const std::vector<unsigned char> &bytes, std::uint64_t at, unsigned width)
{
    std::uint64_t value = 0;
    for (unsigned byte = width; byte-- > 0;) {
        value = (value << 8U) | bytes[static_cast<std::size_t>(at + byte)];
    }
    return value;
}

// Every byte from the marker on is the input's four bytes earlier, but in
// the fields that moved, which hold the input's value plus 4 (or, in the
// end record's 32-bit field beside a ZIP64 record, the full value).
void assert_exact_edit(int in, const std::vector<unsigned char> &input, const std::vector<unsigned char> &output,
                       const MarkPlan &plan)
{
    const std::uint64_t marker_at = plan.layout.marker_at;
    if (output.size() != input.size() + 4 || !std::equal(input.begin(), input.begin() + 28, output.begin()) ||
        !std::equal(input.begin() + 30, input.begin() + static_cast<long>(marker_at), output.begin() + 30) ||
        read_le16(output.data() + 28) != read_le16(input.data() + 28) + 4 ||
        std::memcmp(output.data() + marker_at, "\xFE\xCA\x00\x00", 4) != 0) {
        std::abort();
    }
    std::vector<unsigned char> unmoved(output.begin() + static_cast<long>(marker_at) + 4, output.end());
    MovedFields moved(in, plan.layout);
    moved.visit(marker_at, input.size(), [&](const OffsetField &field) {
        const std::uint64_t at = field.at - marker_at;
        const std::uint64_t written = field_value(unmoved, at, field.width);
        const std::uint64_t original = field_value(input, field.at, field.width);
        if (written != original + 4 && !(field.width == 4 && written == 0xFFFFFFFF && original + 4 > written)) {
            std::abort();
        }
        std::copy(input.begin() + static_cast<long>(field.at),
                  input.begin() + static_cast<long>(field.at + field.width), unmoved.begin() + static_cast<long>(at));
    });
    if (!std::equal(unmoved.begin(), unmoved.end(), input.begin() + static_cast<long>(marker_at))) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::vector<unsigned char> input(data, data + size);
    const MemoryFile in;
    if (size > 0 && pwrite(in.fd, data, size, 0) != static_cast<ssize_t>(size)) {
        std::abort();
    }
    const ssize_t count = static_cast<ssize_t>(std::min<std::size_t>(size, archive_read_size));
    if (check_archive_bytes(input.data(), count) == nullptr ||
        !refuse_beginning(in.fd, size, input.data(), count).empty()) {
        return 0;  // left alone, or refused before anything is written
    }
    MarkPlan plan;
    const MemoryFile out;
    const bool marked = plan_marking(in.fd, size, input.data(), count, plan).empty() &&
                        write_marked(in.fd, out.fd, plan).empty() && verify_marked(in.fd, out.fd).empty();
    if (in.contents() != input) {
        std::abort();
    }
    if (!marked) {
        return 0;
    }
    const std::vector<unsigned char> output = out.contents();
    const auto output_count = static_cast<ssize_t>(std::min<std::size_t>(output.size(), archive_read_size));
    if (check_archive_bytes(output.data(), output_count) != nullptr) {
        std::abort();
    }
    assert_exact_edit(in.fd, input, output, plan);
    // An oracle for what it reads: where libzip refuses the input (bytes
    // after the end record that hold another end record's look-alike, say,
    // which the edit moves past), it has nothing to compare.
    const std::string before = libzip_listing(in.fd);
    if (before != "refused" && before != libzip_listing(out.fd)) {
        std::abort();
    }
    return 0;
}
