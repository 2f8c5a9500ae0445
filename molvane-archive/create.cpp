// The tree is walked on one thread, in the order the entries are stored;
// a pool compresses files, and pieces of big ones, as they come; one
// writer takes the results in that same order, small files passing
// between them in batches. The walk waits while too much is in flight, so
// that memory follows the work, not the tree.
#include "create.h"

#include "deflate_pieces.h"
#include "progress_line.h"
#include "protections.h"
#include "replace_file.h"
#include "shown_name.h"
#include "system_calls.h"
#include "tree_walk.h"
#include "verify_created.h"
#include "zip_records.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <libdeflate.h>
#include <malloc.h>
#include <map>
#include <memory>
#include <mutex>
#include <sched.h>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr int highest_level = 12;
constexpr unsigned most_jobs = 1024;
// Work in flight: the bytes read and not yet written, and the entries.
constexpr std::uint64_t bytes_in_flight = std::uint64_t{64} << 20U;
constexpr std::size_t items_in_flight = 4096;
constexpr std::size_t output_buffer_size = std::size_t{1} << 20U;
// Small files go between the threads in batches of about this much: one
// lock and one wake-up per file would cost more than most files.
constexpr std::size_t batch_bytes = std::size_t{256} << 10U;
constexpr std::size_t batch_items = 32;

// What is written of an entry: an EntryRecord to be, and what it came from.
struct Source {
    EntryRecord record;
    EntryKind kind = EntryKind::file;
    HeldFd file;
    struct stat status {};
    std::size_t pieces = 1;
    TreeEntry unopened;    // a small file the walk left to be opened and checked as it is read
    bool checked = false;  // read whole and found unchanged
};

// One file, or one piece of a big one, or a directory or link: the unit of
// work of the pool and of the writer.
struct Item {
    std::shared_ptr<Source> source;
    std::size_t index = 0;  // of the piece in its file
    std::uint64_t offset = 0;
    std::size_t length = 0;
    ByteString input;
    ByteString output;  // deflated; empty where not deflated
    std::uint32_t crc = 0;
    std::string failure;
    bool done = false;

    bool first() const { return index == 0; }
    bool last() const { return index + 1 == source->pieces; }
};

// Whether [offset, offset + length) of a file is all hole: its bytes are
// zeros, and need not be read.
bool all_hole(int fd, std::uint64_t offset, std::size_t length)
{
    const off_t data = lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
    return (data < 0 && errno == ENXIO) || (data >= 0 && static_cast<std::uint64_t>(data) >= offset + length);
}

// Deflated holes, one of each length and kind of piece, made once: they are
// the bytes the same zeros would deflate to.
class HoleCache {
public:
    explicit HoleCache(int level) : level_(level) {}

    // Fills the item as if its zeros had been read and deflated.
    bool fill(Item &item)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto key = std::make_pair(item.length, item.last());
        auto found = cache_.find(key);
        if (found == cache_.end()) {
            Item zeros;
            zeros.input.assign(item.length, 0);
            zeros.crc = libdeflate_crc32(0, zeros.input.data(), zeros.input.size());
            if (level_ > 0) {
                PieceCompressor compressor(level_);
                if (!compressor.ready() ||
                    !compressor.compress(zeros.input.data(), zeros.input.size(), item.last(), zeros.output)) {
                    return false;
                }
            }
            found = cache_.emplace(key, std::make_pair(zeros.crc, std::move(zeros.output))).first;
        }
        item.crc = found->second.first;
        item.output = found->second.second;
        if (item.output.empty() || (item.first() && item.last())) {
            item.input.assign(item.length, 0);  // may be stored
        }
        return true;
    }

private:
    int level_;
    std::mutex mutex_;
    std::map<std::pair<std::size_t, bool>, std::pair<std::uint32_t, ByteString>> cache_;
};

// The output, written in order through one buffer; a header reserved
// before its data is filled in once the data is known.
class OutputStream {
public:
    explicit OutputStream(int fd) : fd_(fd) { buffer_.reserve(output_buffer_size); }

    std::uint64_t position() const { return flushed_ + buffer_.size(); }

    bool append(const unsigned char *bytes, std::size_t length)
    {
        if (buffer_.size() + length > output_buffer_size && !flush()) {
            return false;
        }
        if (length >= output_buffer_size) {
            if (!write_all_at(fd_, bytes, length, flushed_)) {
                return false;
            }
            flushed_ += length;
            return true;
        }
        buffer_.insert(buffer_.end(), bytes, bytes + length);
        return true;
    }

    bool append(const ByteString &bytes) { return append(bytes.data(), bytes.size()); }

    // Writes `bytes` at `offset`, before the position.
    bool patch(std::uint64_t offset, const ByteString &bytes)
    {
        if (offset >= flushed_) {
            std::copy(bytes.begin(), bytes.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset - flushed_));
            return true;
        }
        return flush() && write_all_at(fd_, bytes.data(), bytes.size(), offset);
    }

    // Goes back to `offset`, to write what follows it anew.
    bool rewind(std::uint64_t offset)
    {
        if (!flush()) {
            return false;
        }
        flushed_ = offset;
        return true;
    }

    bool finish() { return flush() && ftruncate(fd_, static_cast<off_t>(flushed_)) == 0; }

private:
    bool flush()
    {
        if (!write_all_at(fd_, buffer_.data(), buffer_.size(), flushed_)) {
            return false;
        }
        flushed_ += buffer_.size();
        buffer_.clear();
        return true;
    }

    int fd_;
    std::uint64_t flushed_ = 0;
    ByteString buffer_;
};

class Archiver {
public:
    Archiver(const CreateOptions &options, unsigned jobs, DosTime time, int output_fd)
        : level_(options.level), jobs_(jobs), time_(time), root_(options.directory), shown_root_(shown_root_of(root_)),
          shown_output_(shown(options.output)), output_(output_fd), holes_(options.level)
    {
    }

    // Walks, compresses and writes the whole archive. Returns empty or why
    // it failed.
    std::string run(int directory_fd);

    const std::vector<EntryRecord> &records() const { return records_; }
    std::uint64_t size() const { return output_.position(); }

private:
    void walk(int directory_fd);
    bool add_entry(TreeEntry &entry);
    bool push(std::unique_ptr<Item> item);
    bool hand_over();
    std::vector<Item *> take_to_compress();
    void mark_done(const std::vector<Item *> &batch);
    std::vector<Item *> take_done();
    void release(const std::vector<Item *> &written);
    void compress_items();
    void compress(Item &item, PieceCompressor &compressor);
    void read_small_file(Item &item);
    std::string write_items();
    std::string write_item(Item &item);
    std::string finish_entry(const Item &item);
    std::string store_instead(Source &source);
    std::string write_directory();
    void stop(std::string reason);
    std::string refusal(const std::string &name, const std::string &why) const
    {
        return "cannot archive " + shown_root_ + shown(name) + ": " + why;
    }
    std::string changed_while_read(const std::string &name) const
    {
        return refusal(name, "it changed while it was being read");
    }
    std::string write_failure(int error) const
    {
        return system_failure(("cannot write " + shown_output_).c_str(), error);
    }

    int level_;
    unsigned jobs_;
    DosTime time_;
    std::string root_;
    std::string shown_root_;
    std::string shown_output_;
    OutputStream output_;
    HoleCache holes_;
    ProgressLine progress_;

    std::mutex mutex_;
    std::condition_variable work_ready_;           // for the pool
    std::condition_variable item_done_;            // for the writer
    std::condition_variable room_;                 // for the walk
    std::deque<std::unique_ptr<Item>> in_flight_;  // in the archive's order
    std::deque<Item *> to_compress_;
    std::uint64_t bytes_held_ = 0;
    bool walk_done_ = false;
    bool stopping_ = false;
    std::string walk_failure_;  // after every entry pushed

    // The walk's own: items not yet handed over, and their bytes.
    std::vector<std::unique_ptr<Item>> batch_;
    std::uint64_t batch_length_ = 0;

    // The writer's own.
    std::vector<EntryRecord> records_;
    std::uint64_t entry_start_ = 0;
    std::uint64_t data_start_ = 0;
    bool storing_ = false;
    std::uint64_t bytes_done_ = 0;
};

void Archiver::stop(std::string reason)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
        stopping_ = true;
        walk_failure_ = std::move(reason);
    }
    work_ready_.notify_all();
    item_done_.notify_all();
    room_.notify_all();
}

bool Archiver::push(std::unique_ptr<Item> item)
{
    batch_length_ += item->length;
    batch_.push_back(std::move(item));
    return (batch_.size() < batch_items && batch_length_ < batch_bytes) || hand_over();
}

// Hands the walk's batch to the pool and the writer, once there is room
// for it.
bool Archiver::hand_over()
{
    std::unique_lock<std::mutex> lock(mutex_);
    const auto has_room = [&] {
        return stopping_ || in_flight_.empty() ||
               (in_flight_.size() + batch_.size() <= items_in_flight && bytes_held_ + batch_length_ <= bytes_in_flight);
    };
    if (!has_room()) {
        work_ready_.notify_all();  // whatever waits in the queue, before the walk waits
        room_.wait(lock, has_room);
    }
    if (stopping_) {
        return false;
    }
    bytes_held_ += batch_length_;
    const bool writer_waits = in_flight_.empty() && batch_.front()->done;
    unsigned to_wake = 0;  // a thread for each item, as far as there are threads
    for (std::unique_ptr<Item> &item : batch_) {
        if (!item->done) {
            to_compress_.push_back(item.get());
            to_wake = std::min(to_wake + 1, jobs_);
        }
        in_flight_.push_back(std::move(item));
    }
    batch_.clear();
    batch_length_ = 0;
    for (; to_wake > 0; --to_wake) {
        work_ready_.notify_one();
    }
    if (writer_waits) {
        item_done_.notify_one();
    }
    return true;
}

bool Archiver::add_entry(TreeEntry &entry)
{
    auto source = std::make_shared<Source>();
    source->record.name = entry.name;
    source->kind = entry.kind;
    source->status = entry.status;
    source->file = std::move(entry.file);
    if (entry.directory) {
        source->unopened.name = entry.name;
        source->unopened.status = entry.status;
        source->unopened.directory = std::move(entry.directory);
        source->unopened.leaf = std::move(entry.leaf);
    }
    const auto file_size = static_cast<std::uint64_t>(entry.status.st_size);
    if (entry.kind == EntryKind::directory) {
        source->record.unix_mode = S_IFDIR | 0755;
    } else if (entry.kind == EntryKind::link) {
        source->record.unix_mode = S_IFLNK | 0777;
    } else {
        source->record.unix_mode = S_IFREG | ((entry.status.st_mode & 0111) != 0 ? 0755 : 0644);
        source->pieces = file_size == 0 ? 1 : static_cast<std::size_t>((file_size + piece_size - 1) / piece_size);
    }
    if (entry.name.size() > 0xFFFF) {
        stop(refusal(entry.name, "the name is longer than a ZIP file can hold"));
        return false;
    }
    for (std::size_t index = 0; index < source->pieces; ++index) {
        auto item = std::make_unique<Item>();
        item->source = source;
        item->index = index;
        if (entry.kind == EntryKind::file) {
            item->offset = index * piece_size;
            item->length = static_cast<std::size_t>(std::min(piece_size, file_size - item->offset));
        } else {
            // Nothing to compress: a link's target is stored as it is.
            item->input.assign(entry.target.begin(), entry.target.end());
            item->length = item->input.size();
            item->crc = libdeflate_crc32(0, item->input.data(), item->input.size());
            item->done = true;
        }
        if (!push(std::move(item))) {
            return false;
        }
    }
    return true;
}

void Archiver::walk(int directory_fd)
{
    std::string reason;
    try {
        reason = walk_tree(directory_fd, root_, piece_size, [this](TreeEntry &entry) { return add_entry(entry); });
        if (!batch_.empty() && !hand_over()) {
            batch_.clear();
        }
    } catch (const std::bad_alloc &) {
        reason = "cannot archive " + shown(root_) + ": " + std::strerror(ENOMEM);
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    walk_done_ = true;
    if (!stopping_ && !reason.empty()) {
        walk_failure_ = reason;  // the writer stops here, after what came before
    }
    item_done_.notify_all();
    work_ready_.notify_all();
}

// Whether a file still has the size and modification time it had when it
// was opened.
bool unchanged_since_opened(const Source &source)
{
    struct stat now {};
    return fstat(source.file.get(), &now) == 0 && now.st_size == source.status.st_size &&
           now.st_mtim.tv_sec == source.status.st_mtim.tv_sec && now.st_mtim.tv_nsec == source.status.st_mtim.tv_nsec;
}

// A small file is opened, read and checked on a compressing thread, and
// closed there: of the calls each file costs, only the walk's fstatat is
// made one after another.
void Archiver::read_small_file(Item &item)
{
    Source &source = *item.source;
    struct stat opened {};
    item.failure = open_entry(source.unopened, shown_root_, source.file, opened);
    if (!item.failure.empty()) {
        return;
    }
    source.status = opened;
    source.unopened.directory.reset();
    item.input.resize(item.length);
    // Its size since the walk found it, and its size and time while read.
    const bool same_size = opened.st_size == source.unopened.status.st_size;
    const bool read = same_size && read_all_at(source.file.get(), item.input.data(), item.length, 0);
    if (same_size && !read && errno != 0) {  // errno 0: the file ended early
        item.failure = refusal(source.record.name, system_failure("cannot read it", errno));
    }
    if (item.failure.empty() && (!read || !unchanged_since_opened(source))) {
        item.failure = changed_while_read(source.record.name);
    }
    source.file.reset();
    source.checked = true;
}

void Archiver::compress(Item &item, PieceCompressor &compressor)
{
    Source &source = *item.source;
    if (source.unopened.directory) {
        read_small_file(item);
        if (item.failure.empty()) {
            item.crc = libdeflate_crc32(0, item.input.data(), item.input.size());
        }
        if (item.failure.empty() && level_ > 0 && item.length > 0 &&
            !compressor.compress(item.input.data(), item.length, true, item.output)) {
            item.failure = refusal(source.record.name, "cannot compress it");
        }
        return;
    }
    // Only a file with fewer blocks than bytes can have holes.
    const bool may_have_holes = source.status.st_blocks * 512 < source.status.st_size;
    if (item.length > 0 && may_have_holes && all_hole(source.file.get(), item.offset, item.length)) {
        if (!holes_.fill(item)) {
            item.failure = refusal(source.record.name, "cannot compress it");
        }
        return;
    }
    item.input.resize(item.length);
    if (!read_all_at(source.file.get(), item.input.data(), item.length, item.offset)) {
        item.failure = errno == 0 ? changed_while_read(source.record.name)
                                  : refusal(source.record.name, system_failure("cannot read it", errno));
        return;
    }
    item.crc = libdeflate_crc32(0, item.input.data(), item.input.size());
    if (level_ == 0 || item.length == 0) {
        return;
    }
    if (!compressor.compress(item.input.data(), item.length, item.last(), item.output)) {
        item.failure = refusal(source.record.name, "cannot compress it");
        return;
    }
    if (!(item.first() && item.last())) {
        ByteString().swap(item.input);  // a piece is never stored on its own
    }
}

// The next items to compress, waiting for them: small ones a batch at a
// time, though no more than an even share of what waits; none once the
// walk is done and nothing is left, or when stopping.
std::vector<Item *> Archiver::take_to_compress()
{
    std::unique_lock<std::mutex> lock(mutex_);
    work_ready_.wait(lock, [&] { return stopping_ || !to_compress_.empty() || walk_done_; });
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
    return batch;
}

void Archiver::mark_done(const std::vector<Item *> &batch)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    for (Item *item : batch) {
        item->done = true;
    }
    // The writer waits for the first item alone.
    if (in_flight_.front()->done) {
        item_done_.notify_one();
    }
}

void Archiver::compress_items()
{
    PieceCompressor compressor(level_ == 0 ? 1 : level_);
    for (;;) {
        const std::vector<Item *> batch = take_to_compress();
        if (batch.empty()) {
            return;
        }
        for (Item *item : batch) {
            try {
                if (!compressor.ready()) {
                    item->failure = "cannot compress: " + std::string(std::strerror(ENOMEM));
                } else {
                    compress(*item, compressor);
                }
            } catch (const std::bad_alloc &) {
                item->failure = refusal(item->source->record.name, std::strerror(ENOMEM));
            }
        }
        mark_done(batch);
    }
}

// Writes a big file anew, stored: its deflated pieces came to no less than
// the file. Read again, it must be the bytes that were deflated.
std::string Archiver::store_instead(Source &source)
{
    if (!output_.rewind(data_start_)) {
        return write_failure(errno);
    }
    ByteString buffer(static_cast<std::size_t>(piece_size));
    std::uint32_t crc = 0;
    for (std::uint64_t offset = 0; offset < source.record.size; offset += piece_size) {
        const auto length = static_cast<std::size_t>(std::min(piece_size, source.record.size - offset));
        if (!read_all_at(source.file.get(), buffer.data(), length, offset)) {
            return changed_while_read(source.record.name);
        }
        crc = libdeflate_crc32(crc, buffer.data(), length);
        if (!output_.append(buffer.data(), length)) {
            return write_failure(errno);
        }
    }
    if (crc != source.record.crc) {
        return changed_while_read(source.record.name);
    }
    source.record.method = method_stored;
    source.record.compressed_size = source.record.size;
    return {};
}

std::string Archiver::finish_entry(const Item &item)
{
    Source &source = *item.source;
    EntryRecord &record = source.record;
    if (source.kind == EntryKind::file) {
        if (record.method == method_deflated && record.compressed_size >= record.size) {
            std::string reason = store_instead(source);
            if (!reason.empty()) {
                return reason;
            }
        }
        if (!source.checked && !unchanged_since_opened(source)) {
            return changed_while_read(record.name);
        }
        source.file.reset();
    }
    if (!output_.patch(entry_start_, local_header(record, time_, records_.empty()))) {
        return write_failure(errno);
    }
    records_.push_back(record);
    return {};
}

std::string Archiver::write_item(Item &item)
{
    EntryRecord &record = item.source->record;
    if (item.first()) {
        entry_start_ = output_.position();
        record.offset = entry_start_;
        record.size = item.source->kind == EntryKind::file ? static_cast<std::uint64_t>(item.source->status.st_size)
                                                           : item.input.size();
        const ByteString reserved(local_header_length(record, records_.empty()), 0);
        if (!output_.append(reserved)) {
            return write_failure(errno);
        }
        data_start_ = output_.position();
        // One piece is stored where it deflates to no less; the pieces of a
        // big file, once all are deflated (store_instead).
        storing_ = item.output.empty() || (item.last() && item.output.size() >= item.length);
        record.method = storing_ ? method_stored : method_deflated;
        record.crc = item.crc;
        record.compressed_size = 0;
    } else {
        record.crc = crc32_joined(record.crc, item.crc, item.length);
    }
    const ByteString &data = storing_ ? item.input : item.output;
    if (!output_.append(data)) {
        return write_failure(errno);
    }
    record.compressed_size += data.size();
    bytes_done_ += item.length;
    std::string reason = item.last() ? finish_entry(item) : std::string();
    // Piece by piece: a big file moves the line too.
    progress_.show(records_.size(), bytes_done_);
    return reason;
}

// The items done at the front of the archive's order, waiting for the
// first; none once everything is written, or when stopping.
std::vector<Item *> Archiver::take_done()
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

// Lets the items written go, and the walk go on where it waits for room.
void Archiver::release(const std::vector<Item *> &written)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const Item *item : written) {
        bytes_held_ -= item->length;
    }
    in_flight_.erase(in_flight_.begin(), in_flight_.begin() + static_cast<std::ptrdiff_t>(written.size()));
    room_.notify_one();
}

std::string Archiver::write_items()
{
    for (;;) {
        const std::vector<Item *> done = take_done();
        if (done.empty()) {
            const std::lock_guard<std::mutex> lock(mutex_);
            return walk_failure_;
        }
        for (Item *item : done) {
            std::string reason = item->failure.empty() ? write_item(*item) : item->failure;
            if (!reason.empty()) {
                return reason;
            }
        }
        release(done);
    }
}

std::string Archiver::write_directory()
{
    if (records_.empty()) {
        return "cannot archive " + shown(root_) +
               ": it holds nothing, and an application archive needs one entry at least";
    }
    const std::uint64_t directory_offset = output_.position();
    ByteString directory;
    for (const EntryRecord &record : records_) {
        append_central_record(directory, record, time_);
        if (directory.size() >= output_buffer_size) {
            if (!output_.append(directory)) {
                return write_failure(errno);
            }
            directory.clear();
        }
    }
    if (!output_.append(directory)) {
        return write_failure(errno);
    }
    const std::uint64_t directory_size = output_.position() - directory_offset;
    if (!output_.append(end_records(records_.size(), directory_offset, directory_size)) || !output_.finish()) {
        return write_failure(errno);
    }
    return {};
}

std::string Archiver::run(int directory_fd)
{
    std::vector<std::thread> pool;
    std::thread walker;
    std::string reason;
    try {
        walker = std::thread([this, directory_fd] { walk(directory_fd); });
        for (unsigned job = 0; job < jobs_; ++job) {
            pool.emplace_back([this] { compress_items(); });
        }
        reason = write_items();
    } catch (const std::system_error &error) {
        reason = "cannot start the threads: " + std::string(std::strerror(error.code().value()));
    } catch (const std::bad_alloc &) {
        reason = write_failure(ENOMEM);
    }
    stop(reason);
    if (walker.joinable()) {
        walker.join();
    }
    for (std::thread &thread : pool) {
        thread.join();
    }
    progress_.finish();
    return reason.empty() ? write_directory() : reason;
}

unsigned processors_available()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    const unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

// A whole number from the command line, within [lowest, highest].
bool parse_number(const std::string &word, unsigned lowest, unsigned highest, unsigned &value)
{
    if (word.empty() || word.size() > 6 || word.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = static_cast<unsigned>(std::stoul(word));
    return value >= lowest && value <= highest;
}

// The time of every entry: SOURCE_DATE_EPOCH's, else 1980-01-01 00:00.
bool entry_time(DosTime &time, std::string &problem)
{
    const char *epoch = std::getenv("SOURCE_DATE_EPOCH");
    std::int64_t seconds = 0;
    if (epoch != nullptr && *epoch != '\0') {
        const std::string digits = epoch;
        if (digits.find_first_not_of("0123456789") != std::string::npos) {
            problem = "SOURCE_DATE_EPOCH is not a whole number of seconds: " + shown(digits);
            return false;
        }
        seconds = digits.size() > 12 ? INT64_MAX : std::stoll(digits);
    }
    time = dos_time_of(seconds);
    return true;
}

// Whether the directory open at `fd` is `tree` or lies under it, by its
// chain of parents up to the root.
bool lies_within(int fd, const struct stat &tree)
{
    HeldFd current(openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int depth = 0; current.get() >= 0 && depth < 4096; ++depth) {
        struct stat status {};
        if (fstat(current.get(), &status) != 0) {
            return false;
        }
        if (same_inode(status, tree)) {
            return true;
        }
        HeldFd parent(openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above {};
        if (parent.get() < 0 || fstat(parent.get(), &above) != 0 || same_inode(above, status)) {
            return false;
        }
        current = std::move(parent);
    }
    return false;
}

// Opens DIR by one walk, for reading.
std::string open_tree(const std::string &path, HeldFd &tree, struct stat &status)
{
    Resolved found;
    WalkFailure failure;
    if (!resolve_path(path, false, found, failure)) {
        return "cannot read " + shown(path) + ": " +
               (failure.refusal.empty() ? std::string(std::strerror(failure.error)) : failure.refusal);
    }
    if (!S_ISDIR(found.status.st_mode)) {
        return "cannot read " + shown(path) + ": " + std::strerror(ENOTDIR);
    }
    tree.reset(openat(found.file.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (tree.get() < 0 || fstat(tree.get(), &status) != 0 || !same_inode(status, found.status)) {
        return "cannot read " + shown(path) + ": " + std::strerror(errno);
    }
    return {};
}

std::string create_archive(const CreateOptions &options, unsigned jobs, DosTime time)
{
    HeldFd tree;
    struct stat tree_status {};
    std::string reason = open_tree(options.directory, tree, tree_status);
    Place target;
    if (reason.empty()) {
        reason = target.find(options.output, false);
    }
    if (reason.empty()) {
        reason = target.open_directory();
    }
    if (reason.empty() && lies_within(target.directory_fd(), tree_status)) {
        reason = "cannot write " + shown(options.output) + ": it lies inside " + shown(options.directory) +
                 ", which is being archived";
    }
    // What the new file's own steps say is said of OUTPUT.
    const std::string shown_output = shown(options.output) + ": ";
    NewFile file("the archive", "created");
    if (reason.empty() && !(reason = file.create_in(target)).empty()) {
        reason = shown_output + reason;
    }
    if (!reason.empty()) {
        return reason;
    }
    Archiver archiver(options, jobs, time, file.fd());
    reason = archiver.run(tree.get());
    if (reason.empty()) {
        reason = verify_created(file.fd(), archiver.size(), archiver.records(), time);
    }
    if (reason.empty()) {
        // A program, as a linker's output is: every permission the umask
        // leaves.
        reason = give_permissions(file.fd(), 0777 & ~current_umask());
    }
    if (reason.empty() && !(reason = file.commit(target, "")).empty()) {
        reason = shown_output + reason;
    }
    return reason;
}

}  // namespace

std::string parse_create_options(int argc, char **argv, int first, CreateOptions &options)
{
    std::vector<std::string> operands;
    bool options_done = false;
    for (int arg = first; arg < argc; ++arg) {
        const std::string word = argv[arg];
        if (options_done || word.empty() || word[0] != '-' || word == "-") {
            operands.push_back(word);
            continue;
        }
        if (word == "--") {
            options_done = true;
            continue;
        }
        if (word != "-o" && word != "--level" && word != "--jobs") {
            return "unexpected option '" + word + "'";
        }
        if (arg + 1 >= argc || argv[arg + 1][0] == '\0') {
            return word + " needs a value";
        }
        const std::string value = argv[++arg];
        unsigned number = 0;
        if (word == "-o") {
            if (!options.output.empty()) {
                return "-o given twice";
            }
            options.output = value;
        } else if (word == "--level") {
            if (!parse_number(value, 0, highest_level, number)) {
                return "--level takes a number from 0 to 12, not '" + value + "'";
            }
            options.level = static_cast<int>(number);
        } else {
            if (!parse_number(value, 1, most_jobs, number)) {
                return "--jobs takes a number from 1 to 1024, not '" + value + "'";
            }
            options.jobs = number;
        }
    }
    if (options.output.empty()) {
        return "create needs -o OUTPUT";
    }
    if (operands.size() != 1) {
        return operands.empty() ? "no DIR given" : "create takes exactly one DIR";
    }
    options.directory = operands[0];
    return {};
}

int run_create(const CreateOptions &options)
{
    DosTime time;
    std::string problem;
    if (!entry_time(time, problem)) {
        std::fprintf(stderr, "molvane-archive: %s\n", problem.c_str());
        return 2;
    }
    install_cleanup_handlers();
    // The pieces' buffers mapped and unmapped whole, never kept in each
    // thread's heap once freed: memory follows the work in flight.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(piece_size / 2));
    const unsigned jobs = options.jobs != 0 ? options.jobs : std::min(processors_available(), most_jobs);
    std::string reason;
    try {
        reason = create_archive(options, jobs, time);
    } catch (const std::bad_alloc &) {
        reason = "cannot write " + shown(options.output) + ": " + std::strerror(ENOMEM);
    }
    if (!reason.empty()) {
        std::fprintf(stderr, "molvane-archive: %s\n", reason.c_str());
        return 1;
    }
    return 0;
}

const char *deflate_library_version()
{
    return LIBDEFLATE_VERSION_STRING;
}
