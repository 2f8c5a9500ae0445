#include "mark.h"

#include "check_archive.h"
#include "explain.h"

#include <cstring>
#include <memory>

bool EntryRecord::operator==(const EntryRecord &other) const
{
    return name == other.name && crc == other.crc && size == other.size && compressed_size == other.compressed_size &&
           method == other.method && encryption == other.encryption;
}

namespace {

struct ArchiveCloser {
    void operator()(zip_t *archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

std::string libzip_error(zip_error_t *error)
{
    return zip_error_strerror(error);
}

// No ZIP_CHECKCONS: it refuses archives whose local headers and central
// directory disagree in fields that libzip writes afresh anyway. What
// matters is verified on the result instead (verify_marked).
Archive open_archive(zip_source_t *source, int flags, std::string &reason)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_keep(source);
    zip_t *archive = zip_open_from_source(source, flags, &error);
    if (archive == nullptr) {
        zip_source_free(source);
        reason = "damaged, or not a ZIP archive: " + libzip_error(&error);
    }
    zip_error_fini(&error);
    return Archive(archive);
}

std::string record_entries(zip_t *archive, std::vector<EntryRecord> &entries)
{
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    entries.clear();
    for (zip_int64_t index = 0; index < count; ++index) {
        const auto at = static_cast<zip_uint64_t>(index);
        zip_stat_t stat;
        const char *name = zip_get_name(archive, at, ZIP_FL_ENC_RAW);
        if (name == nullptr || zip_stat_index(archive, at, ZIP_FL_ENC_RAW, &stat) != 0) {
            return "cannot read entry " + std::to_string(index) + ": " + libzip_error(zip_get_error(archive));
        }
        entries.push_back({name, stat.crc, stat.size, stat.comp_size, static_cast<zip_int32_t>(stat.comp_method),
                           stat.encryption_method});
    }
    return {};
}

// libzip writes the entries in central-directory order, so the entry at
// offset 0 must be the directory's first: found by the name its local
// header carries.
std::string check_first_entry(zip_t *archive, const unsigned char *bytes, ssize_t count)
{
    if (zip_get_num_entries(archive, 0) < 1) {
        return "the archive has no entries";
    }
    const HeaderFacts facts = read_header_facts(bytes, count);
    const char *first_name = zip_get_name(archive, 0, ZIP_FL_ENC_RAW);
    const auto name_length = static_cast<std::size_t>(facts.extra_begin - local_header_size);
    if (first_name == nullptr || std::strlen(first_name) != name_length ||
        std::memcmp(first_name, bytes + local_header_size, name_length) != 0) {
        return "the entry at the start of the file is not the first in the central directory; "
               "marking would reorder the entries";
    }
    return {};
}

// The archive's first bytes as the runner's one read would see them.
std::string read_beginning(zip_source_t *source, unsigned char *buffer, ssize_t &count)
{
    if (zip_source_open(source) != 0) {
        return "cannot read the marked archive: " + libzip_error(zip_source_error(source));
    }
    count = 0;
    while (count < static_cast<ssize_t>(archive_read_size)) {
        const zip_int64_t got =
            zip_source_read(source, buffer + count, archive_read_size - static_cast<zip_uint64_t>(count));
        if (got < 0) {
            zip_source_close(source);
            return "cannot read the marked archive: " + libzip_error(zip_source_error(source));
        }
        if (got == 0) {
            break;
        }
        count += static_cast<ssize_t>(got);
    }
    zip_source_close(source);
    return {};
}

}  // namespace

std::string refuse_beginning(const unsigned char *bytes, ssize_t count)
{
    const HeaderFacts facts = read_header_facts(bytes, count);
    if (!facts.has_signature) {
        if (facts.stub_length > 0) {
            return std::to_string(facts.stub_length) +
                   " bytes of other data (a script or a self-extracting stub, perhaps) stand before its first "
                   "entry; marking would drop them";
        }
        return "not a ZIP file: it does not begin with a ZIP local file header";
    }
    if (facts.extra_end > count && count < static_cast<ssize_t>(archive_read_size)) {
        return "damaged: the first entry's header runs past the end of the file";
    }
    if (facts.extra_end + block_header_size > static_cast<long long>(archive_read_size)) {
        return "the first entry's extra field would end after byte 65,535 with the marker";
    }
    return {};
}

std::string mark_source(zip_source_t *source, const unsigned char *bytes, ssize_t count,
                        std::vector<EntryRecord> &entries)
{
    std::string reason;
    Archive archive = open_archive(source, 0, reason);
    if (!archive) {
        return reason;
    }
    reason = check_first_entry(archive.get(), bytes, count);
    if (reason.empty()) {
        reason = record_entries(archive.get(), entries);
    }
    if (!reason.empty()) {
        return reason;
    }
    if (zip_file_extra_field_set(archive.get(), 0, marker_header_id, ZIP_EXTRA_FIELD_NEW, nullptr, 0, ZIP_FL_LOCAL) !=
        0) {
        return "cannot add the marker block: " + libzip_error(zip_get_error(archive.get()));
    }
    if (zip_close(archive.get()) != 0) {
        return "cannot write the marked archive: " + libzip_error(zip_get_error(archive.get()));
    }
    static_cast<void>(archive.release());  // zip_close freed it
    return {};
}

std::string verify_marked(zip_source_t *source, const std::vector<EntryRecord> &expected)
{
    auto beginning = std::make_unique<unsigned char[]>(archive_read_size);
    ssize_t count = 0;
    std::string reason = read_beginning(source, beginning.get(), count);
    if (!reason.empty()) {
        return reason;
    }
    if (check_archive_bytes(beginning.get(), count) != nullptr) {
        return "the marked archive does not pass the runner's check";
    }
    Archive archive = open_archive(source, ZIP_RDONLY, reason);
    if (!archive) {
        return "the marked archive cannot be read back: " + reason;
    }
    std::vector<EntryRecord> written;
    reason = record_entries(archive.get(), written);
    if (!reason.empty()) {
        return "the marked archive cannot be read back: " + reason;
    }
    if (written != expected) {
        return "the marked archive's entries differ from the original's";
    }
    return {};
}
