// make_archive [--plain] OUTPUT: writes a small, complete ZIP file with one
// stored entry. Unless --plain is given, the entry's local header carries the
// application archive marker (an extra-field block with header ID 0xCAFE).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

void put16(Bytes &out, std::uint32_t value)
{
    out.push_back(static_cast<unsigned char>(value & 0xFFU));
    out.push_back(static_cast<unsigned char>((value >> 8) & 0xFFU));
}

void put32(Bytes &out, std::uint32_t value)
{
    put16(out, value & 0xFFFFU);
    put16(out, value >> 16);
}

void put_text(Bytes &out, const std::string &text)
{
    out.insert(out.end(), text.begin(), text.end());
}

std::uint32_t crc32(const std::string &data)
{
    std::uint32_t crc = 0xFFFFFFFFU;
    for (const char c : data) {
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
        }
    }
    return ~crc;
}

// Fields shared by the local header and its central directory record, from
// "version needed" through the extra field length.
void put_entry_fields(Bytes &out, const std::string &name, const std::string &data, std::size_t extra_size)
{
    const auto size = static_cast<std::uint32_t>(data.size());
    put16(out, 10);    // version needed to extract: 1.0
    put16(out, 0);     // flags
    put16(out, 0);     // method: stored
    put16(out, 0);     // modification time
    put16(out, 0x21);  // modification date: 1980-01-01
    put32(out, crc32(data));
    put32(out, size);  // compressed size
    put32(out, size);  // uncompressed size
    put16(out, static_cast<std::uint32_t>(name.size()));
    put16(out, static_cast<std::uint32_t>(extra_size));
}

Bytes build_archive(bool marked)
{
    const std::string name = "hello.txt";
    const std::string data = "Hello from an application archive.\n";
    Bytes extra;
    if (marked) {
        put16(extra, 0xCAFE);
        put16(extra, 0);
    }

    Bytes out;
    put32(out, 0x04034B50);
    put_entry_fields(out, name, data, extra.size());
    put_text(out, name);
    out.insert(out.end(), extra.begin(), extra.end());
    put_text(out, data);

    const auto directory_offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x02014B50);
    put16(out, 0x031E);  // made by: UNIX, 3.0
    put_entry_fields(out, name, data, extra.size());
    put16(out, 0);            // comment length
    put16(out, 0);            // disk number
    put16(out, 0);            // internal attributes
    put32(out, 0644U << 16);  // external attributes: mode 0644
    put32(out, 0);            // local header offset
    put_text(out, name);
    out.insert(out.end(), extra.begin(), extra.end());
    const auto directory_size = static_cast<std::uint32_t>(out.size()) - directory_offset;

    put32(out, 0x06054B50);
    put16(out, 0);
    put16(out, 0);
    put16(out, 1);
    put16(out, 1);
    put32(out, directory_size);
    put32(out, directory_offset);
    put16(out, 0);
    return out;
}

}  // namespace

int main(int argc, char **argv)
{
    const bool plain = argc == 3 && std::strcmp(argv[1], "--plain") == 0;
    if (argc != 2 && !plain) {
        std::fprintf(stderr, "usage: make_archive [--plain] OUTPUT\n");
        return 2;
    }
    const Bytes archive = build_archive(!plain);
    std::FILE *file = std::fopen(argv[argc - 1], "wb");
    if (file == nullptr || std::fwrite(archive.data(), 1, archive.size(), file) != archive.size() ||
        std::fclose(file) != 0) {
        std::perror(argv[argc - 1]);
        return 1;
    }
    return 0;
}
