/*
 * Tests the mode's type bits in turn; a type matched by none, such as a symbolic link, still gets
 * words.
 */
#include "base/file_kind.h"

std::string special_kind(mode_t mode)
{
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    return S_ISREG(mode) || S_ISDIR(mode) ? std::string() : "not a regular file";
}
