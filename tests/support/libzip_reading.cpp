/*
 * Turns an archive into text that can be compared as a whole. The descriptor is wrapped in a
 * libzip source, the archive is opened read-only on it, and each entry becomes one line, followed
 * by a line for the archive comment. Names, comments and extra data are written in hexadecimal, so
 * that no byte in them can break a line or pass for a separator.
 */
#include "libzip_reading.h"

#include "zip_source.h"

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <zip.h>

namespace {

// Discarding closes the archive without writing anything and frees the source it took over. The
// caller's descriptor stays open.
struct ArchiveCloser {
    void operator()(zip_t *archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

// libzip over the held descriptor, read-only, at 64-bit offsets.
Archive open_archive(int fd)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_t *archive = nullptr;
    zip_source_t *source = descriptor_source(fd, &error);
    if (source != nullptr) {
        archive = zip_open_from_source(source, ZIP_RDONLY, &error);
        if (archive == nullptr) {
            // A successful open hands the source to the archive. After a failed one it still
            // belongs to this function and has to be freed here.
            zip_source_free(source);
        }
    }
    // The error only serves the calls above. Its reason is dropped, and callers see just a null
    // Archive.
    zip_error_fini(&error);
    return Archive(archive);
}

std::string hex(const void *data, std::size_t length)
{
    std::string text;
    const auto *bytes = static_cast<const unsigned char *>(data);
    for (std::size_t at = 0; at < length; ++at) {
        // Two digits and the terminating NUL: byte 0x0A gives "0a".
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", bytes[at]);
        text += pair;
    }
    return text;
}

// Every block as ID:data; a marker block (0xCAFE, no data) at the end of
// the local ones left out.
std::string extra_blocks(zip_t *archive, zip_uint64_t index, zip_flags_t where)
{
    std::string blocks;
    const zip_int16_t count = zip_file_extra_fields_count(archive, index, where);
    for (zip_int16_t at = 0; at < count; ++at) {
        zip_uint16_t id = 0;
        zip_uint16_t length = 0;
        const zip_uint8_t *data =
            zip_file_extra_field_get(archive, index, static_cast<zip_uint16_t>(at), &id, &length, where);
        // Only an empty marker in last place is dropped. One with data, one followed by another
        // block or one in the central directory is listed like any other block.
        if (where == ZIP_FL_LOCAL && at + 1 == count && id == 0xCAFE && length == 0) {
            break;
        }
        // The ID is written as it lies in memory, so on a little-endian machine 0x5455 appears as
        // 5554. Listings are comparable when made on machines of the same byte order.
        blocks += hex(&id, sizeof id) + ":" + (data != nullptr ? hex(data, length) : std::string()) + ",";
    }
    // A negative count means that libzip failed to read the fields. The loop has then not run at
    // all.
    return count < 0 ? std::string("unreadable") : blocks;
}

// The raw flag asks for names and comments as stored, without conversion to another character set.
std::string entry_line(zip_t *archive, zip_uint64_t index)
{
    zip_stat_t stat;
    const char *name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    zip_uint32_t comment_length = 0;
    const char *comment = zip_file_get_comment(archive, index, &comment_length, ZIP_FL_ENC_RAW);
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    // stat is filled only by a successful zip_stat_index, so the line below may use it only once
    // this test has passed.
    if (name == nullptr || zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &stat) != 0 ||
        zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) {
        return "entry " + std::to_string(index) + " unreadable\n";
    }
    // The name is measured up to its first NUL, whereas the comment comes with its own length and
    // may contain NULs.
    return hex(name, std::char_traits<char>::length(name)) + " " + std::to_string(stat.crc) + " " +
           std::to_string(stat.size) + " " + std::to_string(stat.comp_size) + " " + std::to_string(stat.comp_method) +
           " " + std::to_string(stat.encryption_method) + " " + std::to_string(static_cast<long long>(stat.mtime)) +
           " " + std::to_string(system) + " " + std::to_string(attributes) + " " +
           (comment != nullptr ? hex(comment, comment_length) : std::string()) + " central[" +
           extra_blocks(archive, index, ZIP_FL_CENTRAL) + "] local[" + extra_blocks(archive, index, ZIP_FL_LOCAL) +
           "]\n";
}

}  // namespace

std::string libzip_listing(int fd)
{
    const Archive archive = open_archive(fd);
    if (!archive) {
        // Has no line end, so it cannot equal a real listing, which ends with the comment line
        // even for an archive without entries.
        return "refused";
    }
    std::string listing;
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t index = 0; index < count; ++index) {
        listing += entry_line(archive.get(), static_cast<zip_uint64_t>(index));
    }
    int comment_length = 0;
    const char *comment = zip_get_archive_comment(archive.get(), &comment_length, ZIP_FL_ENC_RAW);
    return listing + "comment " + (comment != nullptr ? hex(comment, static_cast<std::size_t>(comment_length)) : "") +
           "\n";
}

std::string libzip_listing(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "cannot open";
    }
    std::string listing = libzip_listing(fd);
    // The descriptor is closed only here: the inner call has discarded its archive by now, and the
    // source never closes it.
    close(fd);
    return listing;
}
