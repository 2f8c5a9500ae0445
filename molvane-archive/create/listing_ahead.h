// Directories listed ahead of the walk, on threads of their own, so that
// the walk's thread, which sets the pace where files are small, does not
// make a call for each name it finds. Each directory is opened and listed
// as the walk would (take_found, list_directory): opened from the
// directory held that it was found in, only as the inode found there. The
// walk takes each listing in its own order and meets its refusal, if any,
// where it would have met it; a listing no thread has begun it makes
// itself. Called from the walk's thread alone.
#ifndef MOLVANE_ARCHIVE_LISTING_AHEAD_H
#define MOLVANE_ARCHIVE_LISTING_AHEAD_H

#include "create/tree_walk.h"

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A directory opened and listed, or the refusal met in opening it
// (`opening`, met before its entry is stored) or in listing it (`listing`,
// met once it is).
struct Listed {
    std::string opening;
    std::string listing;
    std::shared_ptr<HeldDirectory> held;
    std::vector<Found> found;
};

// How many threads list ahead (none leaves every listing to the walk), and
// how many directories they may hold open that the walk has not taken.
struct ListingLimits {
    unsigned threads = 0;
    std::size_t directories = 0;
};

class ListingAhead {
public:
    struct Ticket;

    explicit ListingAhead(const ListingLimits &limits);
    ~ListingAhead();
    ListingAhead(const ListingAhead &) = delete;
    ListingAhead &operator=(const ListingAhead &) = delete;

    // Asks for the directory `found` in `parent`, whose entries' names
    // begin with `prefix` ("a/b/"); listings are made in the order of
    // their prefixes, the walk's own. Null where no thread lists ahead.
    std::shared_ptr<Ticket> ask(const std::shared_ptr<const HeldDirectory> &parent, const Found &found,
                                std::string prefix);
    // The listing asked for: made here if no thread has begun it, waited
    // for if one has.
    Listed take(Ticket &ticket);

private:
    void list_ahead();
    bool room() const;

    std::mutex mutex_;
    std::condition_variable asked_;   // for the threads: something to list, or room
    std::condition_variable listed_;  // for the walk: a listing done
    std::multimap<std::string, std::shared_ptr<Ticket>> waiting_;
    std::size_t most_directories_ahead_;
    std::size_t directories_ahead_ = 0;  // listed and not yet taken
    std::size_t names_ahead_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

#endif
