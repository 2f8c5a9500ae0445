// create's writer, on its own thread (the one that called create_archive):
// it takes the items in the archive's order and writes each entry's local
// header, its data (stored where it deflates to no less) and, at the end,
// the central directory and the end records, through one buffer.
#ifndef MOLVANE_ARCHIVE_ARCHIVE_WRITER_H
#define MOLVANE_ARCHIVE_ARCHIVE_WRITER_H

#include "create/progress_line.h"
#include "create/work_item.h"
#include "zip/zip_records.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The output, written in order through one buffer; a header reserved
// before its data is filled in once the data is known.
class OutputStream {
public:
    explicit OutputStream(int fd);

    std::uint64_t position() const { return flushed_ + buffer_.size(); }
    bool append(const unsigned char *bytes, std::size_t length);
    bool append(const ByteString &bytes) { return append(bytes.data(), bytes.size()); }
    // Writes `bytes` at `offset`, before the position.
    bool patch(std::uint64_t offset, const ByteString &bytes);
    // Writes what the buffer holds.
    bool flush();

private:
    int fd_;
    std::uint64_t flushed_ = 0;
    ByteString buffer_;
};

class ArchiveWriter {
public:
    // shown_output: OUTPUT as its failures name it, escaped.
    ArchiveWriter(int fd, DosTime time, const Refusals &refusals, std::string shown_output)
        : output_(fd), time_(time), refusals_(refusals), shown_output_(std::move(shown_output))
    {
    }

    // Writes the item, the next in the archive's order. Returns empty or the
    // reason.
    std::string write(Item &item);
    // Writes the central directory and the end records after the last
    // entry. Returns empty or the reason.
    std::string write_directory();
    // Clears the progress line, where one was shown.
    void end_progress() { progress_.finish(); }

    const std::vector<EntryRecord> &records() const { return records_; }
    std::uint64_t size() const { return output_.position(); }
    // "cannot write OUTPUT: " and the system's text for `error`.
    std::string write_failure(int error) const;
    const std::string &shown_output() const { return shown_output_; }

private:
    std::string finish_entry(const Item &item);

    OutputStream output_;
    DosTime time_;
    const Refusals &refusals_;
    std::string shown_output_;
    ProgressLine progress_;
    std::vector<EntryRecord> records_;
    std::uint64_t entry_start_ = 0;
    bool storing_ = false;
    std::uint64_t bytes_done_ = 0;
};

#endif
