// The one reading of UTF-8 in the tool: how names are shown, and whether
// create flags a name as UTF-8, follow the same rule of what is well formed.
#ifndef MOLVANE_ARCHIVE_UTF8_H
#define MOLVANE_ARCHIVE_UTF8_H

#include <cstddef>
#include <string>

// The length of the well-formed UTF-8 sequence at `at` (1 for ASCII), or 0
// where the byte there begins none: no overlong form, no surrogate, nothing
// past U+10FFFF.
inline std::size_t utf8_length(const std::string &text, std::size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    unsigned least = 0;
    if (lead < 0x80) {
        return 1;
    }
    if ((lead & 0xE0U) == 0xC0) {
        length = 2;
        least = 0x80;
    } else if ((lead & 0xF0U) == 0xE0) {
        length = 3;
        least = 0x800;
    } else if ((lead & 0xF8U) == 0xF0) {
        length = 4;
        least = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    unsigned code = lead & (0x7FU >> length);
    for (std::size_t next = 1; next < length; ++next) {
        const auto byte = static_cast<unsigned char>(text[at + next]);
        if ((byte & 0xC0U) != 0x80) {
            return 0;
        }
        code = (code << 6U) | (byte & 0x3FU);
    }
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    return code < least || code > 0x10FFFF || surrogate ? 0 : length;
}

#endif
