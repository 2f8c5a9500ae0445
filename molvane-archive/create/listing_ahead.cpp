// The threads take the waiting listing of the lowest prefix, so that what
// the walk needs next is listed first, and stop while too much waits to be
// taken: the walk, not they, decides how far ahead of it the tree is held
// open.
#include "create/listing_ahead.h"

#include "base/caught.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

namespace {

// How far the threads list ahead of the walk: directories (each held open,
// within the limit given) and names listed and not yet taken.
constexpr std::size_t most_directories_ahead = 64;
constexpr std::size_t most_names_ahead = 32768;

}  // namespace

struct ListingAhead::Ticket {
    enum class State { waiting, listing, listed, taken };

    std::shared_ptr<const HeldDirectory> parent;
    Found found;
    std::string prefix;
    State state = State::waiting;
    std::multimap<std::string, std::shared_ptr<Ticket>>::iterator place;
    Listed listed;

    // Opens and lists the directory, as the walk would.
    void list()
    {
        try {
            listed.opening = open_found_directory(parent, found, prefix, listed.held);
            if (listed.opening.empty()) {
                listed.listing = list_directory(*listed.held, listed.found);
            }
        } catch (...) {
            listed.opening =
                "cannot archive " + parent->shown_entry(prefix) + ": " + caught_reason(std::current_exception());
        }
    }
};

ListingAhead::ListingAhead(const ListingLimits &limits)
    : most_directories_ahead_(std::min(limits.directories, most_directories_ahead))
{
    try {
        for (unsigned thread = 0; most_directories_ahead_ > 0 && thread < limits.threads; ++thread) {
            threads_.emplace_back([this] { list_ahead(); });
        }
    } catch (const std::system_error &) {
        // Fewer threads list ahead, or none: the walk lists what they do not.
    }
}

ListingAhead::~ListingAhead()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    asked_.notify_all();
    for (std::thread &thread : threads_) {
        thread.join();
    }
}

std::shared_ptr<ListingAhead::Ticket> ListingAhead::ask(const std::shared_ptr<const HeldDirectory> &parent,
                                                        const Found &found, std::string prefix)
{
    if (threads_.empty()) {
        return nullptr;
    }
    auto ticket = std::make_shared<Ticket>();
    ticket->parent = parent;
    ticket->found = found;
    ticket->prefix = std::move(prefix);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ticket->place = waiting_.emplace(ticket->prefix, ticket);
    }
    asked_.notify_one();
    return ticket;
}

Listed ListingAhead::take(Ticket &ticket)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (ticket.state == Ticket::State::waiting) {
        waiting_.erase(ticket.place);
        ticket.state = Ticket::State::taken;
        lock.unlock();
        ticket.list();
        return std::move(ticket.listed);
    }
    listed_.wait(lock, [&ticket] { return ticket.state == Ticket::State::listed; });
    ticket.state = Ticket::State::taken;
    --directories_ahead_;
    names_ahead_ -= ticket.listed.found.size();
    lock.unlock();
    asked_.notify_one();
    return std::move(ticket.listed);
}

bool ListingAhead::room() const
{
    return directories_ahead_ < most_directories_ahead_ && names_ahead_ < most_names_ahead;
}

void ListingAhead::list_ahead()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        asked_.wait(lock, [this] { return stopping_ || (!waiting_.empty() && room()); });
        if (stopping_) {
            return;
        }
        const std::shared_ptr<Ticket> ticket = waiting_.begin()->second;
        waiting_.erase(waiting_.begin());
        ticket->state = Ticket::State::listing;
        lock.unlock();
        ticket->list();
        lock.lock();
        ticket->state = Ticket::State::listed;
        ++directories_ahead_;
        names_ahead_ += ticket->listed.found.size();
        listed_.notify_one();
    }
}
