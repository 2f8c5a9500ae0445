/*
 * Builds ZIP local headers as byte strings for the tests, both consistent ones and ones whose
 * length fields disagree with their data. Numbers are turned into little-endian bytes, operator+
 * joins the pieces, and LocalHeader::build puts them in file order. application_archive fills in
 * such a header to make the sample that the runner accepts or, unmarked, refuses.
 */
#include "archive_builder.h"

namespace test_support {

Bytes le16(std::uint32_t value)
{
    return {static_cast<unsigned char>(value & 0xFFU), static_cast<unsigned char>((value >> 8) & 0xFFU)};
}

Bytes le32(std::uint32_t value)
{
    return le16(value & 0xFFFFU) + le16(value >> 16);
}

Bytes operator+(Bytes left, const Bytes &right)
{
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

Bytes text(const std::string &characters)
{
    return Bytes(characters.begin(), characters.end());
}

Bytes filler(std::size_t count, unsigned char byte)
{
    return Bytes(count, byte);
}

// The declared size is written as given and not checked against data, so a block can claim more or
// fewer bytes than it holds.
Bytes extra_block(std::uint16_t id, std::uint16_t declared_size, const Bytes &data)
{
    return le16(id) + le16(declared_size) + data;
}

Bytes marker_block(std::uint16_t declared_size, const Bytes &data)
{
    return extra_block(marker_id, declared_size, data);
}

Bytes LocalHeader::build() const
{
    const Bytes fixed_fields = filler(22, 0);  // version needed .. uncompressed size
    const auto name_size = static_cast<std::uint16_t>(name.size());
    const auto extra_size = static_cast<std::uint16_t>(extra.size());
    // An override changes only the number written; name and extra still follow in full.
    return le32(signature) + fixed_fields + le16(name_length.value_or(name_size)) +
           le16(extra_length.value_or(extra_size)) + name + extra + rest;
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

Bytes application_archive(bool marked)
{
    LocalHeader header;
    header.name = text("main.txt");
    // The first block takes 4 + 5 = 9 bytes, so the marker starts at offset 9 and a reader must
    // step over a foreign block to find it.
    header.extra = marked ? extra_block(0x5455, 5, filler(5, 0)) + marker_block() : Bytes{};
    header.rest = text("entry data");
    return header.build();
}

}  // namespace test_support
