// libzip's view of an archive through a descriptor the caller holds.
#ifndef MOLVANE_TESTS_ZIP_SOURCE_H
#define MOLVANE_TESTS_ZIP_SOURCE_H

#include <zip.h>

// A read-only libzip source over fd, which reads with pread at 64-bit
// offsets and never moves fd's file offset nor closes fd (which must stay
// open while the source lives). libzip's own file sources go through stdio,
// whose offsets are 32 bits wide in Debian's 32-bit libzip, so that they
// cannot read past 2 GiB. Null, with `error` set, where fd cannot be
// examined or memory runs out.
zip_source_t *descriptor_source(int fd, zip_error_t *error);

#endif
