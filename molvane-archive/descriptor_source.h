// A libzip source over open file descriptors. libzip reads the archive from
// one descriptor and, where a second is given, writes its new archive to
// that one; it never creates, renames or removes a file itself, so that the
// caller decides when the result may replace anything.
#ifndef MOLVANE_ARCHIVE_DESCRIPTOR_SOURCE_H
#define MOLVANE_ARCHIVE_DESCRIPTOR_SOURCE_H

#include <memory>
#include <sys/types.h>
#include <zip.h>

struct DescriptorSource {
    int read_fd = -1;
    int write_fd = -1;  // -1: read-only
    zip_uint64_t size = 0;
    zip_uint64_t offset = 0;
    zip_error_t error{};
    // Reads come from here: buffered_length bytes of the file from
    // buffered_offset on.
    std::unique_ptr<unsigned char[]> buffered;
    zip_uint64_t buffered_offset = 0;
    zip_uint64_t buffered_length = 0;
    // Writes are gathered here, so that libzip's small writes reach the
    // file in large ones.
    std::unique_ptr<unsigned char[]> pending;
    std::size_t pending_length = 0;
};

// A new source over state, which must outlive it. The descriptors stay the
// caller's. Returns null with `error` set when libzip cannot make one.
zip_source_t *descriptor_source_create(DescriptorSource &state, zip_error_t *error);

#endif
