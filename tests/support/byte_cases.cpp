/*
 * Pairs beginnings of ZIP files with the verdict expected on each. Small helpers and local header
 * variables give headers that differ from an acceptable one in a chosen respect, and bytes_cases
 * puts them into one table together with plain filler. Bytes appended after build() lie outside
 * the extra field, so they lengthen the input without changing what the header declares.
 */
#include "byte_cases.h"

namespace test_support {

namespace {

// 65,535 bytes, which is also the largest value a 16-bit length field can hold.
constexpr std::size_t read_size = 0xFFFF;

// The rest of the header is the same as in the accepted 35-byte case, so the signature alone
// decides the verdict.
Bytes with_signature(std::uint32_t signature)
{
    LocalHeader header = with_extra(marker_block());
    header.signature = signature;
    return header.build();
}

// For lengths 0 to 3, too short for the four bytes of a block's ID and size. The eight-byte name
// and eight trailing bytes bring even length 0 to 30 + 8 + 0 + 8 = 46 bytes, past the 35 below
// which the verdict would be invalid_file.
Bytes with_extra_length(std::uint16_t length)
{
    LocalHeader header = named(filler(8), filler(length, 0));
    return header.build() + filler(8);
}

// The largest beginning read: a header whose name fills up to the last
// marker byte, so that the extra field ends exactly at byte 65,535.
Bytes full_read_with_marker_at_end()
{
    // 30 bytes of fixed header and 4 of marker block leave 65,501 for the name, which still fits
    // its 16-bit length field.
    const std::size_t name_size = read_size - 30 - 4;
    return named(filler(name_size), marker_block()).build();
}

}  // namespace

std::vector<BytesCase> bytes_cases()
{
    // The first block claims 100 data bytes but has none, so a walk that trusts the size goes to
    // offset 104 of an 8-byte extra field and never lands on the marker behind it.
    LocalHeader overshoot = with_extra(extra_block(0x0001, 100) + marker_block());
    LocalHeader one_past = with_extra(marker_block());
    // The header claims five bytes of extra field where four follow, so the field would end at
    // byte 36 of a 35-byte input.
    one_past.extra_length = 5;
    // After the first block's four bytes only the marker's ID is left of the six-byte field. The
    // filler added in the table supplies bytes where its size would be, but they lie outside the
    // field.
    LocalHeader cut_header = with_extra(extra_block(0x0001, 0) + le16(marker_id));
    LocalHeader fe_ca_in_data = named(filler(4), extra_block(0x0001, 4, le16(marker_id) + le16(0)));
    LocalHeader long_fields = named(filler(200), marker_block());
    long_fields.name_length = 0xFFFF;
    long_fields.extra_length = 0xFFFF;
    LocalHeader data_past_end = with_extra(marker_block(0xFFFF));
    // The marker claims 65,535 data bytes and ten follow. The case is still accepted: the marker's
    // own data size does not count against it.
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

// Prints the case's name alone, since the bytes can run to 65,535.
std::ostream &operator<<(std::ostream &out, const BytesCase &c)
{
    return out << c.name;
}

}  // namespace test_support
