// The tree is walked on one thread, in the order the entries are stored
// (directories listed ahead of it on others, listing_ahead.h); a pool
// compresses files, and pieces of big ones, as they come; one
// writer takes the results in that same order, small files passing
// between them in batches (work_queue.h). The walk waits while too much is
// in flight, so that memory follows the work, not the tree.
#include "create/create.h"

#include "base/caught.h"
#include "base/shown_name.h"
#include "base/system_calls.h"
#include "create/archive_writer.h"
#include "create/deflate_pieces.h"
#include "create/merged_walk.h"
#include "create/tree_walk.h"
#include "create/verify_created.h"
#include "create/work_queue.h"
#include "paths/cleanup_signals.h"
#include "paths/protections.h"
#include "paths/replace_file.h"
#include "paths/resolve_path.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

// How many descriptors the table holds from the start (grow_descriptor_table).
constexpr std::size_t descriptor_table_size = 4096;
// The most a thread of the pool keeps in spare buffers, to be filled again.
constexpr std::size_t spare_bytes = std::size_t{1} << 20U;
// How far a thread's heap grows at once.
constexpr std::size_t heap_growth = std::size_t{4} << 20U;

// How many descriptors the process may hold open at once: of these, the
// items in flight may hold half, and the listings ahead of the walk a
// sixteenth, their directories'; the walk, the pool and the rest make do
// with what is left.
std::size_t descriptors_open()
{
    struct rlimit limit {};
    return getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
               ? static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, std::size_t{1} << 20U))
               : std::size_t{1} << 20U;
}

// How many threads list directories ahead of the walk (listing_ahead.h):
// with many threads compressing, small files come faster than one thread
// finds them, one call a name; with few, the walk keeps up alone.
unsigned listing_threads(unsigned jobs)
{
    return jobs >= 8 ? 2 : 0;
}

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
    std::map<std::pair<std::size_t, bool>, std::pair<std::uint32_t, DeflatedBytes>> cache_;
};

// The walk, on a thread of its own, and the pool's threads, around the
// writer on the calling thread; what passes between them goes through the
// queue alone.
class Archiver {
public:
    Archiver(const CreateOptions &options, unsigned jobs, int output_fd, std::vector<OpenedSource> &sources,
             const std::string &shown_sources)
        : level_(options.level), jobs_(jobs), sources_(sources), excludes_(options.excludes), refusals_(shown_sources),
          descriptors_(descriptors_open()), queue_(jobs, piece_size, descriptors_ / 2),
          writer_(output_fd, options.time, refusals_, shown(options.output)), holes_(options.level)
    {
    }

    // Walks, compresses and writes the whole archive. Returns empty or why
    // it failed.
    std::string run();

    const std::vector<EntryRecord> &records() const { return writer_.records(); }
    std::uint64_t size() const { return writer_.size(); }

private:
    // The walk's thread.
    void walk();
    bool add_entry(TreeEntry &entry);
    bool push(std::unique_ptr<Item> item);
    bool hand_over();
    // The pool's threads.
    void compress_items(unsigned thread);
    void compress(Item &item, PieceCompressor &compressor, unsigned char *buffer, std::vector<DeflatedBytes> &spare);
    void read_small_file(Item &item, unsigned char *buffer);
    // The writer's, on the calling thread.
    std::string write_items();

    int level_;
    unsigned jobs_;
    std::vector<OpenedSource> &sources_;
    const NamePatterns &excludes_;
    Refusals refusals_;
    std::size_t descriptors_;  // that the process may hold open
    WorkQueue queue_;
    ArchiveWriter writer_;
    HoleCache holes_;

    // The walk's own: items not yet handed over, and their bytes; the
    // directory the last was found in.
    std::vector<std::unique_ptr<Item>> batch_;
    std::uint64_t batch_length_ = 0;
    std::shared_ptr<const HeldDirectory> last_directory_;
};

bool Archiver::push(std::unique_ptr<Item> item)
{
    batch_length_ += item->length;
    batch_.push_back(std::move(item));
    return (batch_.size() < batch_items && batch_length_ < batch_bytes) || hand_over();
}

bool Archiver::hand_over()
{
    const std::uint64_t length = batch_length_;
    batch_length_ = 0;
    return queue_.hand_over(batch_, length);
}

bool Archiver::add_entry(TreeEntry &entry)
{
    auto source = std::make_shared<Source>();
    source->record.name = entry.name;
    source->found_in = entry.found_in;
    source->kind = entry.kind;
    source->status = entry.status;
    source->file = std::move(entry.file);
    if (entry.directory) {
        source->unopened.name = entry.name;
        source->unopened.found_in = std::move(entry.found_in);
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
    const bool new_directory = source->found_in != last_directory_;
    last_directory_ = source->found_in;
    for (std::size_t index = 0; index < source->pieces; ++index) {
        auto item = std::make_unique<Item>();
        item->source = source;
        item->index = index;
        item->new_directory = new_directory && index == 0;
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

void Archiver::walk()
{
    std::string reason;
    try {
        reason = walk_sources(sources_, excludes_, piece_size, {listing_threads(jobs_), descriptors_ / 16},
                              [this](TreeEntry &entry) { return add_entry(entry); });
        if (!batch_.empty() && !hand_over()) {
            batch_.clear();
        }
    } catch (...) {
        reason = refusals_.of_tree(caught_reason(std::current_exception()));
    }
    queue_.walk_finished(reason);
}

// A small file is opened, read and checked on a compressing thread, and
// closed there: of the calls each file costs, only the walk's fstatat is
// made one after another.
void Archiver::read_small_file(Item &item, unsigned char *buffer)
{
    Source &source = *item.source;
    struct stat opened {};
    item.failure = open_entry(source.unopened, source.file, opened);
    if (!item.failure.empty()) {
        return;
    }
    source.status = opened;
    source.unopened.directory.reset();
    // Its size since the walk found it, and its size and time while read.
    const bool same_size = opened.st_size == source.unopened.status.st_size;
    const bool read = same_size && read_all_at(source.file.get(), buffer, item.length, 0);
    if (same_size && !read && errno != 0) {  // errno 0: the file ended early
        item.failure = refusals_.of(source, system_failure("cannot read it", errno));
    }
    if (item.failure.empty() && (!read || !unchanged_since_opened(source))) {
        item.failure = refusals_.changed_while_read(source);
    }
    source.file.reset();
    source.checked = true;
}

// Reads the item into the thread's buffer and deflates it from there; the
// bytes read are kept only where they may be written as they are.
void Archiver::compress(Item &item, PieceCompressor &compressor, unsigned char *buffer,
                        std::vector<DeflatedBytes> &spare)
{
    Source &source = *item.source;
    // Only a file with fewer blocks than bytes can have holes.
    const bool may_have_holes = source.status.st_blocks * 512 < source.status.st_size;
    if (source.unopened.directory) {
        read_small_file(item, buffer);
    } else if (item.length > 0 && may_have_holes && all_hole(source.file.get(), item.offset, item.length)) {
        if (!holes_.fill(item)) {
            item.failure = refusals_.of(source, "cannot compress it");
        }
        return;
    } else if (!read_all_at(source.file.get(), buffer, item.length, item.offset)) {
        item.failure = errno == 0 ? refusals_.changed_while_read(source)
                                  : refusals_.of(source, system_failure("cannot read it", errno));
    }
    if (!item.failure.empty()) {
        return;
    }
    item.crc = libdeflate_crc32(0, buffer, item.length);
    const bool one_piece = item.first() && item.last();
    if (level_ > 0 && item.length > 0) {
        if (!spare.empty()) {
            item.output = std::move(spare.back());
            spare.pop_back();
        }
        if (!compressor.compress(buffer, item.length, item.last(), item.output, one_piece ? item.length : SIZE_MAX)) {
            item.failure = refusals_.of(source, "cannot compress it");
            return;
        }
    }
    // Stored: every piece at level 0, and a file of one piece that deflates
    // to no less.
    if (item.output.empty()) {
        item.input.assign(buffer, buffer + item.length);
        if (reusable(item.output)) {
            spare.push_back(std::move(item.output));
        }
        DeflatedBytes().swap(item.output);
    }
}

// The spare buffers a thread of the pool keeps, within spare_bytes; the
// rest are freed, on the thread whose heap they came from.
void keep_spare(std::vector<DeflatedBytes> &spare)
{
    std::size_t kept = 0;
    const auto within = std::find_if(spare.begin(), spare.end(), [&kept](const DeflatedBytes &buffer) {
        kept += buffer.capacity();
        return kept > spare_bytes;
    });
    spare.erase(within, spare.end());
}

void Archiver::compress_items(unsigned thread)
{
    PieceCompressor compressor(level_ == 0 ? 1 : level_);
    // Every piece and small file is read here, one at a time: the pages are
    // mapped once, not for each.
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[piece_size]);
    std::vector<DeflatedBytes> spare;  // buffers of its own, written and given back
    for (;;) {
        keep_spare(spare);
        const std::vector<Item *> batch = queue_.take_to_compress(thread, spare);
        if (batch.empty()) {
            return;
        }
        for (Item *item : batch) {
            try {
                if (!compressor.ready()) {
                    item->failure = "cannot compress: " + std::string(std::strerror(ENOMEM));
                } else {
                    item->compressed_on = thread;
                    compress(*item, compressor, buffer.get(), spare);
                }
            } catch (...) {
                item->failure = refusals_.of(*item->source, caught_reason(std::current_exception()));
            }
        }
        queue_.mark_done(batch);
    }
}

std::string Archiver::write_items()
{
    for (;;) {
        const std::vector<Item *> done = queue_.take_done();
        if (done.empty()) {
            return queue_.failure();
        }
        for (Item *item : done) {
            std::string reason = item->failure.empty() ? writer_.write(*item) : item->failure;
            if (!reason.empty()) {
                return reason;
            }
        }
        queue_.release(done);
    }
}

// Runs a thread's work; what it throws outside an item of its own stops
// the run with one message, so that the run ends and cleans up as after any
// failure.
template <typename Work> void stopping_on_exception(WorkQueue &queue, const Refusals &refusals, Work work)
{
    try {
        work();
    } catch (...) {
        queue.stop(refusals.of_tree(caught_reason(std::current_exception())));
    }
}

std::string Archiver::run()
{
    std::vector<std::thread> pool;
    std::thread walker;
    std::string reason;
    try {
        walker = std::thread([this] { stopping_on_exception(queue_, refusals_, [this] { walk(); }); });
        for (unsigned job = 0; job < jobs_; ++job) {
            pool.emplace_back(
                [this, job] { stopping_on_exception(queue_, refusals_, [this, job] { compress_items(job); }); });
        }
        reason = write_items();
    } catch (const std::system_error &error) {
        reason = "cannot start the threads: " + std::string(std::strerror(error.code().value()));
    } catch (...) {
        reason = "cannot write " + writer_.shown_output() + ": " + caught_reason(std::current_exception());
    }
    queue_.stop(reason);
    if (walker.joinable()) {
        walker.join();
    }
    for (std::thread &thread : pool) {
        thread.join();
    }
    writer_.end_progress();
    if (reason.empty()) {
        reason = queue_.failure();
    }
    return reason.empty() ? writer_.write_directory() : reason;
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

// Why OUTPUT, to be made in the directory `target` found, may not be, or
// empty: it may lie inside none of the sources, nor be one.
std::string output_refusal(const Place &target, const std::vector<OpenedSource> &sources, const std::string &output)
{
    for (const OpenedSource &source : sources) {
        const bool directory = source.kind == EntryKind::directory;
        if (directory ? lies_within(target.directory_fd(), source.status) : target.same_inode(source.status)) {
            return "cannot write " + shown(output) + (directory ? ": it lies inside " : ": it is ") +
                   shown(source.path) + ", which is being archived";
        }
    }
    return {};
}

// Every SOURCE: the command line's, then each list's.
std::string all_sources(const CreateOptions &options, std::vector<SourceSpec> &specs)
{
    specs = options.sources;
    for (const std::string &list : options.lists) {
        std::string reason = read_source_list(list, options.null_separated, specs);
        if (!reason.empty()) {
            return reason;
        }
    }
    return specs.empty() ? "no SOURCE given, and the lists given hold none" : std::string();
}

// --dry-run: the names the archive would hold, one a line, as they would
// be stored, the walk opening every file as a run would.
std::string print_names(std::vector<OpenedSource> &sources, const NamePatterns &excludes, const Refusals &refusals)
{
    std::size_t count = 0;
    std::string reason = walk_sources(sources, excludes, 0, {}, [&count](const TreeEntry &entry) {
        ++count;
        const std::string line = shown(entry.name) + "\n";
        return std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
    });
    if (reason.empty() && std::fflush(stdout) != 0) {
        reason = system_failure("cannot print the names", errno);
    }
    return reason.empty() && count == 0 ? refusals.holds_nothing() : reason;
}

// Every SOURCE's PATH and the list's lines are held open at once: as many
// descriptors as the system lets the process have.
void allow_every_descriptor()
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The descriptor table made large now, while the process has one thread:
// grown later, with threads, every thread that opens a file waits for the
// kernel to pass a grace period (milliseconds) before it may go on. The
// table never shrinks.
void grow_descriptor_table()
{
    const int highest = static_cast<int>(std::min(descriptors_open(), descriptor_table_size)) - 1;
    const HeldFd any(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (any.get() >= 0 && highest > any.get()) {
        const HeldFd high(fcntl(any.get(), F_DUPFD_CLOEXEC, highest));
    }
}

std::string write_archive(const CreateOptions &options, unsigned jobs)
{
    std::vector<SourceSpec> specs;
    std::vector<OpenedSource> sources;
    std::string reason = all_sources(options, specs);
    if (reason.empty()) {
        reason = open_sources(specs, options.excludes, sources);
    }
    Place target;
    if (reason.empty()) {
        reason = target.find(options.output, false);
    }
    if (reason.empty()) {
        reason = target.open_directory();
    }
    if (reason.empty()) {
        reason = output_refusal(target, sources, options.output);
    }
    if (reason.empty() && options.dry_run) {
        return print_names(sources, options.excludes, Refusals(shown_sources(specs)));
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
    Archiver archiver(options, jobs, file.fd(), sources, shown_sources(specs));
    reason = archiver.run();
    if (reason.empty()) {
        reason = verify_created(file.fd(), archiver.size(), archiver.records(), options.time, jobs);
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

std::string create_archive(const CreateOptions &options)
{
    install_cleanup_handlers();
    // The pieces' buffers mapped and unmapped whole, never kept in each
    // thread's heap once freed: memory follows the work in flight.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(piece_size / 2));
    // A thread's heap grown in long steps: each step takes the process's
    // memory map for writing, and waits there for every page fault of the
    // other threads. (Each heap then keeps up to a step more than it holds.)
    mallopt(M_TOP_PAD, static_cast<int>(heap_growth));
    allow_every_descriptor();
    grow_descriptor_table();
    const unsigned jobs = options.jobs != 0 ? options.jobs : std::min(processors_available(), most_jobs);
    try {
        return write_archive(options, jobs);
    } catch (...) {
        return "cannot write " + shown(options.output) + ": " + caught_reason(std::current_exception());
    }
}
