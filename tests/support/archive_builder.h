// Builds the beginning of ZIP files byte by byte, correct or deliberately not.
#ifndef TESTS_SUPPORT_ARCHIVE_BUILDER_H
#define TESTS_SUPPORT_ARCHIVE_BUILDER_H

#include "temp_dir.h"

#include <cstdint>
#include <optional>
#include <string>

namespace test_support {

constexpr std::uint16_t marker_id = 0xCAFE;

Bytes le16(std::uint32_t value);
Bytes le32(std::uint32_t value);
Bytes operator+(Bytes left, const Bytes &right);
Bytes text(const std::string &characters);
Bytes filler(std::size_t count, unsigned char byte = 0x41);

// One extra-field block: header ID, declared data size, then `data` (which
// may be shorter or longer than declared).
Bytes extra_block(std::uint16_t id, std::uint16_t declared_size, const Bytes &data = {});
Bytes marker_block(std::uint16_t declared_size = 0, const Bytes &data = {});

// A local file header followed by its name and extra field and `rest`. The
// lengths default to the sizes of name and extra; set them to lie.
struct LocalHeader {
    std::uint32_t signature = 0x04034B50;
    Bytes name = text("a");
    Bytes extra;
    Bytes rest;
    std::optional<std::uint16_t> name_length;
    std::optional<std::uint16_t> extra_length;

    Bytes build() const;
};

// Headers with a one-byte name (with_extra) or the given name.
LocalHeader with_extra(const Bytes &extra);
LocalHeader named(const Bytes &name, const Bytes &extra);

// A whole application archive with one stored entry, as tests run it.
Bytes application_archive(bool marked = true);

}  // namespace test_support

#endif
