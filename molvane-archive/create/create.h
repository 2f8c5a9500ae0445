// molvane-archive create -o OUTPUT SOURCE...: an application archive of
// what the SOURCEs hold (archive_sources.h), its bytes set by the names,
// contents, execute bits and link targets stored, the level, the time and
// the tool's build alone. The command line (molvane_archive.cpp) reads the
// options; this makes the archive.
#ifndef MOLVANE_ARCHIVE_CREATE_H
#define MOLVANE_ARCHIVE_CREATE_H

#include "create/archive_sources.h"
#include "create/name_patterns.h"
#include "zip/zip_records.h"

#include <string>
#include <vector>

constexpr int highest_level = 12;
constexpr unsigned most_jobs = 1024;

struct CreateOptions {
    std::string output;
    std::vector<SourceSpec> sources;  // from the command line
    std::vector<std::string> lists;   // --files-from, each read for more
    bool null_separated = false;      // --null: the lists' SOURCEs end in NUL
    NamePatterns excludes;
    bool dry_run = false;  // print the names, write nothing
    int level = 6;         // 0 (stored) to highest_level
    unsigned jobs = 0;     // 1 to most_jobs; 0: one per processor the process may run on
    DosTime time;          // every entry's
};

// Makes the archive: OUTPUT takes its name only once the archive is
// complete, read back and durable. With dry_run, prints the names it would
// store, one a line, escaped, and makes nothing. Returns empty or the
// reason.
std::string create_archive(const CreateOptions &options);

#endif
