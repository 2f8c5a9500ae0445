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
    if (offset >= flushed_) {
        std::copy(bytes.begin(), bytes.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset - flushed_));
        return true;
    }
    return flush() && write_all_at(fd_, bytes.data(), bytes.size(), offset);
}

bool OutputStream::rewind(std::uint64_t offset)
{
    if (!flush()) {
        return false;
    }
    flushed_ = offset;
    return true;
}

bool OutputStream::finish()
{
    return flush() && ftruncate(fd_, static_cast<off_t>(flushed_)) == 0;
}

bool OutputStream::flush()
{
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

// Writes a big file anew, stored: its deflated pieces came to no less than
// the file. Read again, it must be the bytes that were deflated.
std::string ArchiveWriter::store_instead(Source &source)
{
    if (!output_.rewind(data_start_)) {
        return write_failure(errno);
    }
    ByteString buffer(static_cast<std::size_t>(piece_size));
    std::uint32_t crc = 0;
    for (std::uint64_t offset = 0; offset < source.record.size; offset += piece_size) {
        const auto length = static_cast<std::size_t>(std::min(piece_size, source.record.size - offset));
        if (!read_all_at(source.file.get(), buffer.data(), length, offset)) {
            return refusals_.changed_while_read(source);
        }
        crc = libdeflate_crc32(crc, buffer.data(), length);
        if (!output_.append(buffer.data(), length)) {
            return write_failure(errno);
        }
    }
    if (crc != source.record.crc) {
        return refusals_.changed_while_read(source);
    }
    source.record.method = method_stored;
    source.record.compressed_size = source.record.size;
    return {};
}

std::string ArchiveWriter::finish_entry(const Item &item)
{
    Source &source = *item.source;
    EntryRecord &record = source.record;
    if (source.kind == EntryKind::file) {
        if (record.method == method_deflated && record.compressed_size >= record.size) {
            std::string reason = store_instead(source);
            if (!reason.empty()) {
                return reason;
            }
        }
        if (!source.checked && !unchanged_since_opened(source)) {
            return refusals_.changed_while_read(source);
        }
        source.file.reset();
    }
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
        data_start_ = output_.position();
        // One piece is stored where it deflates to no less; the pieces of a
        // big file, once all are deflated (store_instead).
        storing_ = item.output.empty() || (item.last() && item.output.size() >= item.length);
        record.method = storing_ ? method_stored : method_deflated;
        record.crc = item.crc;
        record.compressed_size = 0;
    } else {
        record.crc = crc32_joined(record.crc, item.crc, item.length);
    }
    const unsigned char *data = storing_ ? item.input.data() : item.output.data();
    const std::size_t length = storing_ ? item.input.size() : item.output.size();
    if (!output_.append(data, length)) {
        return write_failure(errno);
    }
    record.compressed_size += length;
    bytes_done_ += item.length;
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
    const std::uint64_t directory_size = output_.position() - directory_offset;
    if (!output_.append(end_records(records_.size(), directory_offset, directory_size)) || !output_.finish()) {
        return write_failure(errno);
    }
    return {};
}
