// Finds a file to read and the place a new file goes (mark's FILE and
// OUTPUT, create's OUTPUT), each by one walk (resolve_path.h), and from then
// on works only through descriptors: a file is read through the descriptor
// the walk found, the new file is made in the directory that was found,
// and it takes the name only by an exchange that is undone unless what it
// took the place of is what was found there.
#ifndef MOLVANE_ARCHIVE_REPLACE_FILE_H
#define MOLVANE_ARCHIVE_REPLACE_FILE_H

#include "paths/resolve_path.h"

#include <string>
#include <sys/stat.h>

// A directory held open and one name in it: where a file is read from or
// written to, with what stood at the name when the walk found it.
class Place {
public:
    // Walks `path` once. must_exist: the file to read (FILE). Otherwise (a
    // new file, OUTPUT) the name may be free, and a link there is followed
    // to its target (or replaced, where that does not exist). Returns empty
    // or the reason, names shown escaped.
    std::string find(const std::string &path, bool must_exist);

    // Opens the file that was found for reading, through the walk's own
    // descriptor of it; call only where status() is a regular file. Returns
    // the descriptor, or -1 with the reason in `reason`.
    int open_for_reading(std::string &reason) const;

    // Opens the directory for making files in it, once it is known that a
    // file made there can be removed again (not append-only or immutable);
    // once opened, it stays so. Returns empty or the reason.
    std::string open_directory();

    const struct stat &status() const { return found_.status; }
    bool exists() const { return found_.file.get() >= 0; }
    // False where the path ended in a link in /proc: a file that may have
    // no name, with no directory to be replaced in.
    bool has_directory() const { return found_.parent.get() >= 0; }
    bool same_inode(const struct stat &status) const { return exists() && ::same_inode(status, found_.status); }
    // Whether both places are one name in one directory, and it names the
    // same file.
    bool same_name(const Place &other) const;
    // Valid after open_directory.
    int directory_fd() const { return directory_.get(); }
    const std::string &directory() const { return found_.directory; }
    const std::string &name() const { return found_.name; }

    // Whether the name is still what find saw: the same inode, or still
    // nothing. Returns empty or why not, naming the file `shown_as` (empty:
    // the file being marked).
    std::string unchanged(const std::string &shown_as, const char *doing) const;

private:
    std::string output_failure(const std::string &path, const WalkFailure &failure) const;

    Resolved found_;
    HeldFd directory_;
};

// shown_as: the name as the user gave it, escaped, or empty for the file to
// mark; doing: what was being done ("marked", "created").
std::string changed_meanwhile(const std::string &shown_as, const char *doing = "marked");

// The new file, made in a Place's directory. Unnamed where the file system
// allows (O_TMPFILE), so that nothing is left behind whatever ends the
// process; otherwise named ".NAME.molvane-archive-unfinished.XXXXXX" and
// removed on every way out the process sees. The destructor removes it
// unless commit has put it in place.
class NewFile {
public:
    // product: what the file is, in messages ("the marked archive"); doing:
    // what is being done to make it ("marked").
    explicit NewFile(const char *product = "the marked archive", const char *doing = "marked")
        : product_(product), doing_(doing)
    {
    }
    ~NewFile();
    NewFile(const NewFile &) = delete;
    NewFile &operator=(const NewFile &) = delete;

    // Opens the place's directory and makes the file there. Returns empty
    // or the reason.
    std::string create_in(Place &place);
    int fd() const { return fd_; }

    // fsyncs the file; checks that the place's name is unchanged (shown in
    // a refusal as `shown_as`); puts the file there: a free name without
    // replacing anything, a taken one by exchanging the two and checking
    // that what it took the place of is the inode that was found (or else
    // exchanging back); and fsyncs the directory.
    std::string commit(const Place &place, const std::string &shown_as);

private:
    // Makes a new name ".NAME.molvane-archive-unfinished.XXXXXX" beside the
    // place's name exist through `make` (true: made; false with EEXIST: try
    // another name), with the signals that would remove it blocked, and
    // records it for removal. False with errno set when none could be made.
    template <typename Make> bool take_temporary_name(const Place &place, Make make);
    std::string name_temporary(const Place &place);
    std::string create_named(const Place &place);
    std::string put_at_free_name(const Place &place, const std::string &shown_as);
    std::string exchange_with_found(const Place &place, const std::string &shown_as);
    std::string exchange_back(const Place &place, const std::string &shown_as);
    bool is_new_file(const struct stat &status) const;
    bool put_back(const char *from, const char *to) const;
    HeldFd open_in_directory(const std::string &name) const;
    bool holds_same_result(int there) const;
    bool name_holds_same_result(const Place &place) const;
    bool remove_left_behind(const Place &place);
    bool settle_with_others(const Place &place);
    void forget_temporary_name();
    void remove();

    const char *product_;
    const char *doing_;
    int fd_ = -1;
    int directory_fd_ = -1;  // the place's; not owned
    bool unnamed_ = false;
    std::string temporary_name_;  // while a named temporary exists
    std::string left_behind_;     // the temporary name, where a refusal left another's file under it
};

#endif
