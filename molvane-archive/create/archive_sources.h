// What create archives: SOURCEs, each a DIR (its contents at the archive's
// top) or NAME=PATH (PATH stored as NAME: a file, a link, or a directory's
// contents under NAME/), from the command line or a list of them.
#ifndef MOLVANE_ARCHIVE_ARCHIVE_SOURCES_H
#define MOLVANE_ARCHIVE_ARCHIVE_SOURCES_H

#include "base/held_fd.h"
#include "create/name_patterns.h"
#include "create/tree_walk.h"

#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

struct SourceSpec {
    std::string word;  // as given
    std::string name;  // NAME; empty for a DIR
    std::string path;
};

// Reads one SOURCE. A word that holds "=" and does not begin with "./" is
// NAME=PATH, split at its first "="; any other is a DIR. A NAME must be
// relative, hold no NUL and no ".", ".." or empty component, and fit in a
// ZIP entry's name. Returns empty or why the word is refused.
std::string read_source(const std::string &word, SourceSpec &source);

// Reads the SOURCEs listed in `file` ("-": standard input), one a line or,
// with `null_separated`, NUL-separated; empty ones are skipped. The list is
// reached by the tool's one path walk, and may be a pipe. Returns empty or
// the reason, naming the list and the line.
std::string read_source_list(const std::string &file, bool null_separated, std::vector<SourceSpec> &sources);

// A SOURCE found and opened: a DIR or a NAME=PATH directory held open,
// a file open for reading, a link's target read.
struct OpenedSource {
    std::string name;  // NAME; empty for a DIR
    std::string path;  // as given
    EntryKind kind = EntryKind::directory;
    struct stat status {};
    // A directory's descriptor and PATH as messages show it; a file's or
    // link's PATH alone.
    std::shared_ptr<const HeldDirectory> held;
    HeldFd file;  // a regular file's
    std::string target;
};

// Opens every SOURCE, each PATH reached by the tool's one path walk: a DIR,
// or a PATH that ends in "/", as mark reaches a file, following only links
// no other user can have placed; any other PATH alike up to its last
// component, which is taken as it is, a link as a link. A NAME=PATH whose
// NAME, or a directory above it, `excludes` leaves out is not opened.
// Returns empty or the refusal, naming the PATH.
std::string open_sources(const std::vector<SourceSpec> &specs, const NamePatterns &excludes,
                         std::vector<OpenedSource> &sources);

// The SOURCEs as a message names them all: the first few, escaped.
std::string shown_sources(const std::vector<SourceSpec> &sources);

#endif
