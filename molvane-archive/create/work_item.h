// What passes between create's threads: an entry to be written (Source),
// and its unit of work (Item): one file, one piece of a big one, or a
// directory or link. The walk's thread makes them, the pool's threads fill
// them, the writer's thread writes them and lets them go; work_queue.h
// says who holds one when.
#ifndef MOLVANE_ARCHIVE_WORK_ITEM_H
#define MOLVANE_ARCHIVE_WORK_ITEM_H

#include "base/held_fd.h"
#include "base/shown_name.h"
#include "create/deflate_pieces.h"
#include "create/tree_walk.h"
#include "zip/zip_records.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <utility>

// What is written of an entry: an EntryRecord to be, and what it came from.
struct Source {
    EntryRecord record;
    std::shared_ptr<const HeldDirectory> found_in;  // names it in messages
    EntryKind kind = EntryKind::file;
    HeldFd file;
    struct stat status {};
    std::size_t pieces = 1;
    TreeEntry unopened;    // a small file the walk left to be opened and checked as it is read
    bool checked = false;  // read whole and found unchanged
};

// Whether a file still has the size and modification time it had when it
// was opened.
inline bool unchanged_since_opened(const Source &source)
{
    struct stat now {};
    return fstat(source.file.get(), &now) == 0 && now.st_size == source.status.st_size &&
           now.st_mtim.tv_sec == source.status.st_mtim.tv_sec && now.st_mtim.tv_nsec == source.status.st_mtim.tv_nsec;
}

struct Item {
    std::shared_ptr<Source> source;
    std::size_t index = 0;  // of the piece in its file
    std::uint64_t offset = 0;
    std::size_t length = 0;
    ByteString input;
    DeflatedBytes output;  // empty where not deflated
    std::uint32_t crc = 0;
    std::string failure;
    bool done = false;  // compressed, or nothing to compress; under the queue's lock
    // The first item handed over from the directory its entry was found
    // in, since the last item before it: the directories whose descriptors
    // the items in flight may hold are counted by these (WorkQueue).
    bool new_directory = false;
    std::size_t held = 0;        // the bytes input and output keep once done; under the queue's lock
    unsigned compressed_on = 0;  // the pool's thread, which takes `output` back once written

    bool first() const { return index == 0; }
    bool last() const { return index + 1 == source->pieces; }
};

// How create words the refusal of an entry, by its path as the user gave
// its SOURCE, escaped, or of the whole archive, by its SOURCEs.
class Refusals {
public:
    explicit Refusals(std::string shown_sources) : shown_sources_(std::move(shown_sources)) {}

    std::string of_tree(const std::string &why) const { return "cannot archive " + shown_sources_ + ": " + why; }
    std::string holds_nothing() const
    {
        return of_tree("it holds nothing, and an application archive needs one entry at least");
    }
    std::string of(const Source &source, const std::string &why) const
    {
        return "cannot archive " + source.found_in->shown_entry(source.record.name) + ": " + why;
    }
    std::string changed_while_read(const Source &source) const
    {
        return of(source, "it changed while it was being read");
    }

private:
    std::string shown_sources_;
};

#endif
