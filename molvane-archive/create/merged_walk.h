// The walk of every SOURCE at once, as one tree: the archive's names come
// out in bytewise order of the names stored (a directory's with "/" after
// it), whichever SOURCE each comes from and in whatever order they were
// given. Directories that have one name merge; so do those a NAME implies
// ("lib/" of lib/x.so=PATH), which are stored as any other. Two things
// with one name (two files, or a file and a directory) are refused, naming
// both, unless they are one file. What the excludes match is left out,
// and an excluded directory is not walked.
#ifndef MOLVANE_ARCHIVE_MERGED_WALK_H
#define MOLVANE_ARCHIVE_MERGED_WALK_H

#include "create/archive_sources.h"
#include "create/listing_ahead.h"
#include "create/name_patterns.h"
#include "create/tree_walk.h"

#include <cstdint>
#include <string>
#include <vector>

// Walks the sources (their files and link targets are moved into the
// entries), files smaller than `open_later_below` bytes left to be opened
// (TreeEntry::directory), directories listed `ahead` (listing_ahead.h).
// Returns empty, or why the walk stopped.
std::string walk_sources(std::vector<OpenedSource> &sources, const NamePatterns &excludes,
                         std::uint64_t open_later_below, const ListingLimits &ahead, const TreeVisitor &visit);

#endif
