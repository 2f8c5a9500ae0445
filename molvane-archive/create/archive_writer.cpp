/*
 * Writes entries through a buffered stream, then the central directory and end records.
 * ArchiveWriter::write reserves room for an entry's local header at its first piece, appends the
 * data, and at the last piece has finish_entry patch in the real header and keep the record. The
 * entry's start, storing choice and running CRC persist between calls, so an entry's pieces must
 * arrive in order with no other entry's between them. write_directory must follow the last entry.
 */
#include "create/archive_writer.h"

#include "base/system_calls.h"
#include "create/deflate_pieces.h"

#include <algorithm>
#include <cerrno>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t output_buffer_size = std::size_t{1} << 20U;

}  // namespace

OutputStream::OutputStream(int fd) : fd_(fd)
{
    buffer_.reserve(output_buffer_size);
}

bool OutputStream::append(const unsigned char *bytes, std::size_t length)
{
    if (buffer_.size() + length > output_buffer_size && !flush()) {
        return false;
    }
    // The buffer is empty here, either flushed above or never filled, so these bytes belong
    // exactly at flushed_.
    if (length >= output_buffer_size) {
        if (!write_all_at(fd_, bytes, length, flushed_)) {
            return false;
        }
        flushed_ += length;
        return true;
    }
    buffer_.insert(buffer_.end(), bytes, bytes + length);
    return true;
}

bool OutputStream::patch(std::uint64_t offset, const ByteString &bytes)
{
    // One append is buffered or written whole, so a reserved header lies entirely on one side of
    // flushed_. With flushed_ at 1048576, offset 1048600 is buffer index 24.
    if (offset >= flushed_) {
        std::copy(bytes.begin(), bytes.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset - flushed_));
        return true;
    }
    return flush() && write_all_at(fd_, bytes.data(), bytes.size(), offset);
}

bool OutputStream::flush()
{
    // flushed_ advances only after the write succeeds, so it never counts unwritten bytes.
    if (!write_all_at(fd_, buffer_.data(), buffer_.size(), flushed_)) {
        return false;
    }
    flushed_ += buffer_.size();
    buffer_.clear();
    return true;
}

std::string ArchiveWriter::write_failure(int error) const
{
    return system_failure(("cannot write " + shown_output_).c_str(), error);
}

std::string ArchiveWriter::finish_entry(const Item &item)
{
    Source &source = *item.source;
    EntryRecord &record = source.record;
    if (source.kind == EntryKind::file) {
        if (!source.checked && !unchanged_since_opened(source)) {
            return refusals_.changed_while_read(source);
        }
        source.file.reset();
    }
    // The header must fill exactly the room reserved. Both lengths depend on records_.empty(), so
    // the record is added only after the patch.
    if (!output_.patch(entry_start_, local_header(record, time_, records_.empty()))) {
        return write_failure(errno);
    }
    records_.push_back(record);
    return {};
}

std::string ArchiveWriter::write(Item &item)
{
    EntryRecord &record = item.source->record;
    if (item.first()) {
        entry_start_ = output_.position();
        record.offset = entry_start_;
        record.size = item.source->kind == EntryKind::file ? static_cast<std::uint64_t>(item.source->status.st_size)
                                                           : item.input.size();
        const ByteString reserved(local_header_length(record, records_.empty()), 0);
        if (!output_.append(reserved)) {
            return write_failure(errno);
        }
        // A file of one piece is stored where it deflates to no less. A big
        // file's pieces are deflated whatever they come to (the library
        // stores each block that would not shrink), so that its bytes are
        // read once and the choice is made on the pool.
        storing_ = item.output.empty() || (item.last() && item.output.size() >= item.length);
        // Chosen at the first piece and kept for the rest. A lone piece of 100 bytes is stored if
        // it deflates to 100 or more, and deflated at 99.
        record.method = storing_ ? method_stored : method_deflated;
        record.crc = item.crc;
        record.compressed_size = 0;
    } else {
        // Joins the checksums without rereading data; the length is that of the uncompressed
        // piece.
        record.crc = crc32_joined(record.crc, item.crc, item.length);
    }
    const unsigned char *data = storing_ ? item.input.data() : item.output.data();
    const std::size_t length = storing_ ? item.input.size() : item.output.size();
    if (!output_.append(data, length)) {
        return write_failure(errno);
    }
    record.compressed_size += length;
    bytes_done_ += item.length;
    // Runs before the progress call so that the count includes an entry just finished.
    std::string reason = item.last() ? finish_entry(item) : std::string();
    // Piece by piece: a big file moves the line too.
    progress_.show(records_.size(), bytes_done_);
    return reason;
}

std::string ArchiveWriter::write_directory()
{
    if (records_.empty()) {
        return refusals_.holds_nothing();
    }
    const std::uint64_t directory_offset = output_.position();
    ByteString directory;
    for (const EntryRecord &record : records_) {
        append_central_record(directory, record, time_);
        // Handing over full chunks keeps a long directory from being held in memory whole.
        if (directory.size() >= output_buffer_size) {
            if (!output_.append(directory)) {
                return write_failure(errno);
            }
            directory.clear();
        }
    }
    if (!output_.append(directory)) {
        return write_failure(errno);
    }
    // Taken before the end records are appended, which are not part of the directory's size.
    const std::uint64_t directory_size = output_.position() - directory_offset;
    if (!output_.append(end_records(records_.size(), directory_offset, directory_size)) || !output_.flush()) {
        return write_failure(errno);
    }
    return {};
}
