// molvane-archive create -o OUTPUT DIR: an application archive of the tree
// under DIR, its bytes set by the tree's names, contents, execute bits and
// link targets, the level, the time and the tool's build alone. The command
// line (molvane_archive.cpp) reads the options; this makes the archive.
#ifndef MOLVANE_ARCHIVE_CREATE_H
#define MOLVANE_ARCHIVE_CREATE_H

#include "zip/zip_records.h"

#include <string>

constexpr int highest_level = 12;
constexpr unsigned most_jobs = 1024;

struct CreateOptions {
    std::string output;
    std::string directory;
    int level = 6;      // 0 (stored) to highest_level
    unsigned jobs = 0;  // 1 to most_jobs; 0: one per processor the process may run on
    DosTime time;       // every entry's
};

// Makes the archive: OUTPUT takes its name only once the archive is
// complete, read back and durable. Returns empty or the reason.
std::string create_archive(const CreateOptions &options);

#endif
