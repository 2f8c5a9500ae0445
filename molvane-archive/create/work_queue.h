// The hand-offs between create's threads, with every lock and wake-up
// among them, in one place. Items stay in the archive's order from the walk
// to the writer:
// - the walk's thread hands over batches of items (hand_over), waiting
//   while too much is held in flight, and then says it is done (walk_finished);
// - each of the pool's threads takes items to compress (take_to_compress)
//   and says when they are done (mark_done);
// - the writer's thread takes the done items at the front (take_done) and,
//   once it has written them, lets them go (release): it frees their
//   buffers, and the walk's thread the rest, which it made, at its next
//   hand-over;
// - any thread may stop the run (stop): every wait then ends.
#ifndef MOLVANE_ARCHIVE_WORK_QUEUE_H
#define MOLVANE_ARCHIVE_WORK_QUEUE_H

#include "create/work_item.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Work in flight: about four pieces for each thread, so that a piece that
// is late at the front does not leave the others idle, within what memory
// allows: each thread takes about two pieces' worth (the buffer it reads
// into, its share of the heap), and the rest of the budget is the window,
// the bytes the items hold or will hold (Item::held); and the entries.
constexpr std::uint64_t pieces_per_thread = 4;
constexpr std::uint64_t memory_budget = std::uint64_t{184} << 20U;
constexpr std::uint64_t least_window = std::uint64_t{32} << 20U;
constexpr std::size_t items_in_flight = 16384;
// Small files go between the threads in batches of about this much: one
// lock and one wake-up per file would cost more than most files.
constexpr std::size_t batch_bytes = std::size_t{256} << 10U;
constexpr std::size_t batch_items = 32;
// A deflated buffer up to this big goes back, once written, to the thread
// that filled it, to be filled again: no heap is then at once one thread's
// to allocate from and another's to free into.
constexpr std::size_t reused_buffer = std::size_t{64} << 10U;

// Whether `buffer` goes back to be filled again (reused_buffer).
inline bool reusable(const DeflatedBytes &buffer)
{
    return buffer.capacity() > 0 && buffer.capacity() <= reused_buffer;
}

class WorkQueue {
public:
    // piece_bytes: the most one item holds; directories: the most the items
    // in flight and written but not yet freed may hold open (Item::new_directory).
    WorkQueue(unsigned jobs, std::uint64_t piece_bytes, std::size_t directories);

    // The walk's thread. Hands the batch (its items' lengths summed in
    // `batch_length`) to the pool and the writer once there is room for it,
    // and empties it; false when the run stops first.
    bool hand_over(std::vector<std::unique_ptr<Item>> &batch, std::uint64_t batch_length);
    // After the last batch: the walk's failure, if any, for the writer to
    // stop at once it has written what came before.
    void walk_finished(const std::string &reason);

    // A thread of the pool, the `thread`th. The next items to compress,
    // waiting for them: small ones a batch at a time, though no more than
    // an even share of what waits; none once the walk is done and nothing
    // is left, or when stopping. The buffers it filled that have been
    // written are added to `spare`.
    std::vector<Item *> take_to_compress(unsigned thread, std::vector<DeflatedBytes> &spare);
    void mark_done(const std::vector<Item *> &batch);

    // The writer's thread. The items done at the front of the archive's
    // order, waiting for the first; none once everything is written, or
    // when stopping.
    std::vector<Item *> take_done();
    // Lets the items written go, and the walk go on where it waits for room.
    void release(const std::vector<Item *> &written);
    // Why the run ended early, once take_done has returned none: the walk's
    // failure or the reason given to stop; empty when all went well.
    std::string failure();

    // Any thread: ends every wait; the first reason given is kept.
    void stop(std::string reason);

private:
    // The walk's thread: frees the items written, the lock let go meanwhile.
    void free_written(std::unique_lock<std::mutex> &lock);
    // The items no longer hold their directories open.
    void forget_directories(const std::vector<std::unique_ptr<Item>> &items);

    unsigned jobs_;
    std::uint64_t window_;  // the bytes that may be held
    std::size_t most_directories_;
    std::size_t directories_held_ = 0;
    std::mutex mutex_;
    std::condition_variable work_ready_;           // for the pool
    std::condition_variable item_done_;            // for the writer
    std::condition_variable room_;                 // for the walk
    std::deque<std::unique_ptr<Item>> in_flight_;  // in the archive's order
    std::deque<Item *> to_compress_;
    std::vector<std::unique_ptr<Item>> written_;        // for the walk to free
    std::vector<std::vector<DeflatedBytes>> returned_;  // for each thread of the pool, its buffers
    // Bytes held: the length of each item waiting to be compressed, what
    // each one done keeps (Item::held) until it is written; those being
    // compressed are in their threads' buffers.
    std::uint64_t bytes_held_ = 0;
    bool walk_done_ = false;
    bool stopping_ = false;
    std::string failure_;
};

#endif
