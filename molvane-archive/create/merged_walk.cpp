// One directory of the merged tree at a time: every directory of the
// SOURCEs that stands at its name, read whole, and the SOURCEs named below
// it; their names are grouped, checked and sorted before any is taken.
#include "create/merged_walk.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace {

// A directory of the merged tree's directory being walked: held, and its
// names where they were listed ahead (or why they could not be).
struct Walked {
    explicit Walked(std::shared_ptr<const HeldDirectory> directory) : held(std::move(directory)) {}
    explicit Walked(Listed &&ahead)
        : held(std::move(ahead.held)), listed(true), listing(std::move(ahead.listing)), found(std::move(ahead.found))
    {
    }

    std::shared_ptr<const HeldDirectory> held;
    bool listed = false;
    std::string listing;
    std::vector<Found> found;
};
using Directories = std::vector<Walked>;

// A name in the directory being walked, and what stands there.
struct Candidate {
    Found found;  // its name here, and the key it is stored in order of
    bool directory = false;
    // Found in one of the directories walked (held by the walk of its
    // directory, which outlasts it)...
    const std::shared_ptr<const HeldDirectory> *in = nullptr;
    // ...or a SOURCE given this NAME, or one below it (`implied`).
    OpenedSource *source = nullptr;
    bool implied = false;
    // A directory found, as it is being listed ahead.
    std::shared_ptr<ListingAhead::Ticket> ahead;

    const std::string &component() const { return found.name; }

    const struct stat &status() const { return source != nullptr ? source->status : found.status; }
    // How a message names it, beside the name `name` it would be stored as.
    std::string shown_as(const std::string &name) const
    {
        if (in != nullptr) {
            return (*in)->shown_entry(name + (directory ? "/" : ""));
        }
        return implied ? shown(source->name + "=" + source->path) : source->held->shown;
    }
};

bool same_file(const Candidate &one, const Candidate &other)
{
    return same_inode(one.status(), other.status()) &&
           (one.status().st_mode & S_IFMT) == (other.status().st_mode & S_IFMT);
}

class MergedWalk {
public:
    MergedWalk(const NamePatterns &excludes, std::uint64_t open_later_below, const ListingLimits &ahead,
               const TreeVisitor &visit)
        : excludes_(excludes), open_later_below_(open_later_below), visit_(visit), ahead_(ahead)
    {
    }

    // The directory of archive name `prefix` ("" at the top, else ending in
    // "/"): what the directories hold, and the sources named below it.
    std::string walk(const std::string &prefix, Directories &directories, const std::vector<OpenedSource *> &below);

private:
    std::string gather(const std::string &prefix, Directories &directories, const std::vector<OpenedSource *> &below,
                       std::vector<Candidate> &candidates) const;
    std::string open_directory(const std::string &prefix, Candidate &candidate, Directories &directories);
    std::string take_file(std::string name, Candidate &candidate);
    std::string take_directory(const std::string &name, std::vector<Candidate>::iterator first,
                               std::vector<Candidate>::iterator last);
    bool visit(TreeEntry &entry, std::string &reason);

    const NamePatterns &excludes_;
    std::uint64_t open_later_below_;
    const TreeVisitor &visit_;
    bool stopped_ = false;
    ListingAhead ahead_;
};

std::string MergedWalk::gather(const std::string &prefix, Directories &directories,
                               const std::vector<OpenedSource *> &below, std::vector<Candidate> &candidates) const
{
    for (Walked &directory : directories) {
        std::vector<Found> found = std::move(directory.found);
        std::string reason = directory.listed ? directory.listing : list_directory(*directory.held, found);
        if (!reason.empty()) {
            return reason;
        }
        for (Found &one : found) {
            Candidate candidate;
            candidate.directory = S_ISDIR(one.status.st_mode);
            candidate.in = &directory.held;
            candidate.found = std::move(one);
            candidates.push_back(std::move(candidate));
        }
    }
    for (OpenedSource *source : below) {
        const std::string rest = source->name.substr(prefix.size());
        const std::size_t slash = rest.find('/');
        Candidate candidate;
        candidate.found.name = rest.substr(0, slash);
        candidate.implied = slash != std::string::npos;
        candidate.directory = candidate.implied || source->kind == EntryKind::directory;
        candidate.found.key = candidate.found.name + (candidate.directory ? "/" : "");
        candidate.source = source;
        candidates.push_back(std::move(candidate));
    }
    if (!excludes_.empty()) {
        candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                        [this, &prefix](const Candidate &candidate) {
                                            return excludes_.excluded(prefix + candidate.component(),
                                                                      candidate.directory);
                                        }),
                         candidates.end());
    }
    if (directories.size() + below.size() > 1) {
        // Names from more than one place, grouped; one directory's are its own.
        std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate &one, const Candidate &other) {
            return one.component() < other.component();
        });
    }
    return {};
}

bool MergedWalk::visit(TreeEntry &entry, std::string &reason)
{
    reason = name_refusal(entry.name);
    if (!reason.empty()) {
        reason = "cannot archive " + entry.found_in->shown_entry(entry.name) + ": " + reason;
        return false;
    }
    stopped_ = !visit_(entry);
    return !stopped_;
}

std::string MergedWalk::take_file(std::string name, Candidate &candidate)
{
    TreeEntry entry;
    std::string reason;
    if (candidate.in != nullptr) {
        reason = take_found(*candidate.in, candidate.found, std::move(name), open_later_below_, entry);
    } else {
        OpenedSource &source = *candidate.source;
        entry.name = std::move(name);
        entry.kind = source.kind;
        entry.status = source.status;
        entry.file = std::move(source.file);
        entry.target = source.target;
        entry.found_in = source.held;
    }
    if (reason.empty()) {
        visit(entry, reason);
    }
    return reason;
}

// The candidates in [first, last) are directories of one name: what they
// hold is walked as one directory.
std::string MergedWalk::take_directory(const std::string &name, std::vector<Candidate>::iterator first,
                                       std::vector<Candidate>::iterator last)
{
    const std::string prefix = name + "/";
    Directories directories;
    std::vector<OpenedSource *> below;
    TreeEntry entry;
    entry.name = prefix;
    entry.kind = EntryKind::directory;
    for (auto candidate = first; candidate != last; ++candidate) {
        if (candidate->in != nullptr) {
            std::string reason = open_directory(prefix, *candidate, directories);
            if (!reason.empty()) {
                return reason;
            }
            entry.found_in = entry.found_in ? entry.found_in : *candidate->in;
        } else if (candidate->implied) {
            below.push_back(candidate->source);
        } else {
            directories.emplace_back(candidate->source->held);
        }
    }
    if (!entry.found_in) {
        // Named by its NAME alone: in the archive's terms.
        entry.found_in = directories.empty() ? std::make_shared<HeldDirectory>() : directories.front().held;
    }
    std::string reason;
    if (!visit(entry, reason)) {
        return reason;
    }
    return walk(prefix, directories, below);
}

// Opens the directory found as `candidate`, entries' names beginning with
// `prefix`, or takes it as it was opened and listed ahead.
std::string MergedWalk::open_directory(const std::string &prefix, Candidate &candidate, Directories &directories)
{
    if (candidate.ahead) {
        Listed listed = ahead_.take(*candidate.ahead);
        candidate.ahead.reset();
        std::string reason = std::move(listed.opening);
        if (reason.empty()) {
            directories.emplace_back(std::move(listed));
        }
        return reason;
    }
    std::shared_ptr<HeldDirectory> held;
    std::string reason = open_found_directory(*candidate.in, candidate.found, prefix, held);
    if (reason.empty()) {
        directories.emplace_back(std::move(held));
    }
    return reason;
}

std::string MergedWalk::walk(const std::string &prefix, Directories &directories,
                             const std::vector<OpenedSource *> &below)
{
    std::vector<Candidate> candidates;
    std::string reason = gather(prefix, directories, below, candidates);
    // Each name once: its candidates, and the key it is stored in order of.
    struct Group {
        const std::string *key;
        std::vector<Candidate>::iterator first, last;
        std::vector<Candidate>::iterator leaf;  // the file or link stored, where not directories
    };
    std::vector<Group> groups;
    for (auto first = candidates.begin(); reason.empty() && first != candidates.end();) {
        auto last = std::find_if(first, candidates.end(),
                                 [first](const Candidate &other) { return other.component() != first->component(); });
        const auto leaf = std::find_if(first, last, [](const Candidate &one) { return !one.directory; });
        const auto other = leaf == last ? last : std::find_if(first, last, [leaf](const Candidate &one) {
            return one.directory || !same_file(one, *leaf);
        });
        if (other != last) {
            const std::string name = prefix + first->component();
            return "cannot archive " + leaf->shown_as(name) + " and " + other->shown_as(name) +
                   ": both would be stored as " + shown(name);
        }
        // A directory's key is any of its candidates': the name, "/" after it.
        groups.push_back({leaf == last ? &first->found.key : &leaf->found.key, first, last, leaf});
        first = last;
    }
    std::sort(groups.begin(), groups.end(), [](const Group &one, const Group &other) { return *one.key < *other.key; });
    for (const Group &group : groups) {
        if (group.leaf != group.last) {
            continue;  // a file, not a directory
        }
        for (auto candidate = group.first; candidate != group.last; ++candidate) {
            if (candidate->in != nullptr) {
                candidate->ahead = ahead_.ask(*candidate->in, candidate->found, prefix + candidate->component() + "/");
            }
        }
    }
    for (const Group &group : groups) {
        if (!reason.empty() || stopped_) {
            break;
        }
        std::string name = prefix + group.first->component();
        reason = group.leaf == group.last ? take_directory(name, group.first, group.last)
                                          : take_file(std::move(name), *group.leaf);
    }
    return reason;
}

}  // namespace

std::string walk_sources(std::vector<OpenedSource> &sources, const NamePatterns &excludes,
                         std::uint64_t open_later_below, const ListingLimits &ahead, const TreeVisitor &visit)
{
    Directories top;
    std::vector<OpenedSource *> named;
    for (OpenedSource &source : sources) {
        if (source.name.empty()) {
            top.emplace_back(source.held);
        } else {
            named.push_back(&source);
        }
    }
    MergedWalk walk(excludes, open_later_below, ahead, visit);
    return walk.walk("", top, named);
}
