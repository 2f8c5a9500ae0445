// What a file that is neither a regular file nor a directory is called in
// messages: the walk of a tree and the file to mark name it alike.
#ifndef MOLVANE_ARCHIVE_FILE_KIND_H
#define MOLVANE_ARCHIVE_FILE_KIND_H

#include <string>
#include <sys/stat.h>

// "a FIFO", "a character device" ...; empty for a regular file or a
// directory.
std::string special_kind(mode_t mode);

#endif
