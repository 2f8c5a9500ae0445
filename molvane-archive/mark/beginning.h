// A file to be checked or marked, found by one walk and opened for reading,
// and its first bytes read as the runner reads them: one read of up to
// 65,535 bytes. check and mark start from the same reading.
#ifndef MOLVANE_ARCHIVE_BEGINNING_H
#define MOLVANE_ARCHIVE_BEGINNING_H

#include "base/held_fd.h"
#include "check_archive.h"
#include "paths/replace_file.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

struct Beginning {
    HeldFd file;
    struct stat status {};
    std::unique_ptr<unsigned char[]> bytes = std::make_unique<unsigned char[]>(archive_read_size);
    ssize_t count = -1;
    int read_error = 0;

    int fd() const { return file.get(); }
    std::uint64_t size() const { return static_cast<std::uint64_t>(status.st_size); }

    void read_once()
    {
        count = read(file.get(), bytes.get(), archive_read_size);
        read_error = count < 0 ? errno : 0;
    }
};

// Finds the file by one walk and opens it for reading where it is a regular
// file: a FIFO, socket or device is named, never opened. Returns empty or
// the reason; `is_directory` tells a directory apart.
std::string open_to_read(const std::string &file, Place &place, Beginning &beginning, bool &is_directory);

#endif
