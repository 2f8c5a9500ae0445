#include "create/work_queue.h"

#include <algorithm>
#include <iterator>
#include <utility>

WorkQueue::WorkQueue(unsigned jobs, std::uint64_t piece_bytes, std::size_t directories)
    : jobs_(jobs),
      window_(std::clamp(
          pieces_per_thread * jobs * piece_bytes, least_window,
          std::max(least_window, memory_budget - std::min(memory_budget, std::uint64_t{2} * jobs * piece_bytes)))),
      most_directories_(directories), returned_(jobs)
{
}

void WorkQueue::stop(std::string reason)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
        stopping_ = true;
        failure_ = std::move(reason);
    }
    work_ready_.notify_all();
    item_done_.notify_all();
    room_.notify_all();
}

bool WorkQueue::hand_over(std::vector<std::unique_ptr<Item>> &batch, std::uint64_t batch_length)
{
    const auto directories = static_cast<std::size_t>(std::count_if(
        batch.begin(), batch.end(), [](const std::unique_ptr<Item> &item) { return item->new_directory; }));
    std::unique_lock<std::mutex> lock(mutex_);
    const auto has_room = [&] {
        return stopping_ || in_flight_.empty() ||
               (in_flight_.size() + batch.size() <= items_in_flight && bytes_held_ + batch_length <= window_ &&
                directories_held_ + directories <= most_directories_);
    };
    for (;;) {
        if (!written_.empty()) {
            free_written(lock);  // what they held may be what the batch needs
        } else if (has_room()) {
            break;
        } else {
            work_ready_.notify_all();  // whatever waits in the queue, before the walk waits
            room_.wait(lock, [&] { return has_room() || !written_.empty(); });
        }
    }
    if (stopping_) {
        return false;
    }
    directories_held_ += directories;
    bytes_held_ += batch_length;
    const bool writer_waits = in_flight_.empty() && batch.front()->done;
    unsigned to_wake = 0;  // a thread for each item, as far as there are threads
    for (std::unique_ptr<Item> &item : batch) {
        if (!item->done) {
            to_compress_.push_back(item.get());
            to_wake = std::min(to_wake + 1, jobs_);
        } else {
            item->held = item->length;
        }
        in_flight_.push_back(std::move(item));
    }
    batch.clear();
    for (; to_wake > 0; --to_wake) {
        work_ready_.notify_one();
    }
    if (writer_waits) {
        item_done_.notify_one();
    }
    return true;
}

void WorkQueue::walk_finished(const std::string &reason)
{
    std::unique_lock<std::mutex> lock(mutex_);
    free_written(lock);
    walk_done_ = true;
    if (!stopping_ && !reason.empty()) {
        failure_ = reason;  // the writer stops here, after what came before
    }
    item_done_.notify_all();
    work_ready_.notify_all();
}

std::vector<Item *> WorkQueue::take_to_compress(unsigned thread, std::vector<DeflatedBytes> &spare)
{
    std::unique_lock<std::mutex> lock(mutex_);
    work_ready_.wait(lock, [&] { return stopping_ || !to_compress_.empty() || walk_done_; });
    std::move(returned_[thread].begin(), returned_[thread].end(), std::back_inserter(spare));
    returned_[thread].clear();
    std::vector<Item *> batch;
    if (stopping_) {
        return batch;
    }
    const std::size_t share = to_compress_.size() / jobs_ + 1;
    std::size_t length = 0;
    while (!to_compress_.empty() && batch.size() < share && length < batch_bytes) {
        length += to_compress_.front()->length;
        batch.push_back(to_compress_.front());
        to_compress_.pop_front();
    }
    bytes_held_ -= length;
    if (length > 0) {
        room_.notify_one();
    }
    return batch;
}

void WorkQueue::mark_done(const std::vector<Item *> &batch)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    for (Item *item : batch) {
        item->done = true;
        item->held = item->input.size() + item->output.size();
        bytes_held_ += item->held;
    }
    // The writer waits for the first item alone.
    if (in_flight_.front()->done) {
        item_done_.notify_one();
    }
}

std::vector<Item *> WorkQueue::take_done()
{
    std::unique_lock<std::mutex> lock(mutex_);
    item_done_.wait(lock, [&] {
        return stopping_ || (!in_flight_.empty() && in_flight_.front()->done) || (in_flight_.empty() && walk_done_);
    });
    std::vector<Item *> done;
    for (std::size_t at = 0; !stopping_ && at < in_flight_.size() && in_flight_[at]->done; ++at) {
        done.push_back(in_flight_[at].get());
    }
    return done;
}

void WorkQueue::release(const std::vector<Item *> &written)
{
    // The items are let go after the lock, so that the walk and the pool
    // do not wait while their memory is freed: their small buffers go back
    // to the threads of the pool that filled them, the big ones (each
    // mapped of its own) are freed here, the rest, made on the walk's
    // thread, there (free_written).
    std::vector<std::unique_ptr<Item>> freed;
    freed.reserve(written.size());
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const Item *item : written) {
            bytes_held_ -= item->held;
        }
        const auto end = in_flight_.begin() + static_cast<std::ptrdiff_t>(written.size());
        std::move(in_flight_.begin(), end, std::back_inserter(freed));
        in_flight_.erase(in_flight_.begin(), end);
        room_.notify_one();
    }
    std::vector<std::pair<unsigned, DeflatedBytes>> reused;
    for (std::unique_ptr<Item> &item : freed) {
        ByteString().swap(item->input);
        if (reusable(item->output)) {
            item->output.clear();  // a spare buffer holds nothing
            reused.emplace_back(item->compressed_on, std::move(item->output));
        }
        DeflatedBytes().swap(item->output);
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto &[thread, buffer] : reused) {
        returned_[thread].push_back(std::move(buffer));
    }
    if (walk_done_) {
        forget_directories(freed);
        return;  // freed here, after the lock
    }
    if (written_.empty()) {
        written_.swap(freed);
    } else {
        std::move(freed.begin(), freed.end(), std::back_inserter(written_));
    }
    room_.notify_one();  // the walk frees them, and may find room
}

void WorkQueue::free_written(std::unique_lock<std::mutex> &lock)
{
    std::vector<std::unique_ptr<Item>> written;
    written.swap(written_);
    forget_directories(written);
    lock.unlock();
    written.clear();
    lock.lock();
}

void WorkQueue::forget_directories(const std::vector<std::unique_ptr<Item>> &items)
{
    for (const std::unique_ptr<Item> &item : items) {
        directories_held_ -= item->new_directory ? 1U : 0U;
    }
}

std::string WorkQueue::failure()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}
