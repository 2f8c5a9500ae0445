// The offset fields of an archive that an edit rewrites, and the stream
// that hands them to a copy or a comparison as it passes them: one field at
// a time, found as the bytes go by, so that memory does not grow with the
// number of entries.
#ifndef MOLVANE_ARCHIVE_OFFSET_FIELDS_H
#define MOLVANE_ARCHIVE_OFFSET_FIELDS_H

#include <cstddef>
#include <cstdint>
#include <vector>

// A little-endian offset field of a file: what it holds now, and what it
// is to hold instead.
struct OffsetField {
    std::uint64_t at = 0;
    unsigned width = 4;  // 4 or 8 bytes
    std::uint64_t value = 0;
    std::uint64_t moved = 0;
};

// Writes the field's moved value into bytes that hold the file from offset
// `begin`, `length` bytes long, where the field overlaps them.
inline void put_field(const OffsetField &field, unsigned char *bytes, std::uint64_t begin, std::uint64_t length)
{
    for (unsigned byte = 0; byte < field.width; ++byte) {
        const std::uint64_t at = field.at + byte;
        if (at >= begin && at < begin + length) {
            bytes[at - begin] = static_cast<unsigned char>(field.moved >> (8U * byte));
        }
    }
}

// Fields in file order, from a source that finds them one by one (next()
// returns false after the last); visited by stretches of the file given in
// increasing order.
class FieldStream {
public:
    FieldStream() = default;
    virtual ~FieldStream() = default;
    FieldStream(const FieldStream &) = delete;
    FieldStream &operator=(const FieldStream &) = delete;

    // Calls visit(field) for every field that overlaps [begin, end).
    template <typename Visit> void visit(std::uint64_t begin, std::uint64_t end, Visit visit)
    {
        std::size_t kept = 0;
        for (const OffsetField &field : carried_) {
            if (overlaps(field, begin, end)) {
                visit(field);
            }
            if (field.at + field.width > end) {
                carried_[kept++] = field;
            }
        }
        carried_.resize(kept);
        // Fields do not overlap: once one reaches past the end, the rest do.
        while (!done_ && carried_.empty()) {
            OffsetField field;
            if (!next(field)) {
                done_ = true;
                break;
            }
            if (overlaps(field, begin, end)) {
                visit(field);
            }
            if (field.at + field.width > end) {
                carried_.push_back(field);
            }
        }
    }

protected:
    virtual bool next(OffsetField &field) = 0;

private:
    static bool overlaps(const OffsetField &field, std::uint64_t begin, std::uint64_t end)
    {
        return field.at < end && field.at + field.width > begin;
    }

    // The fields found that reach past the last stretch: a few at most.
    std::vector<OffsetField> carried_;
    bool done_ = false;
};

#endif
