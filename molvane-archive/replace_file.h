// Opens the file to be marked and the place its result goes, each by one
// lookup, and from then on works only through descriptors: the new file is
// made in the directory that was found, and renamed over exactly the name
// that was looked up, and only while that name still is what it was.
#ifndef MOLVANE_ARCHIVE_REPLACE_FILE_H
#define MOLVANE_ARCHIVE_REPLACE_FILE_H

#include <string>
#include <sys/stat.h>

// Removes a pending named temporary file when SIGHUP, SIGINT, SIGQUIT,
// SIGTERM or SIGPIPE ends the process, and turns a file-size limit into
// EFBIG from write instead of SIGXFSZ. Call once, before the first file.
void install_cleanup_handlers();

// Opens `path` for reading without blocking (a FIFO or a device is never
// waited on) and without a controlling terminal; O_NONBLOCK is cleared
// again for a regular file. Fills `status`. Returns the descriptor, or -1
// with errno set.
int open_without_blocking(const char *path, struct stat &status);

// A directory held open and one name in it: where a file is read from or
// written to. The name's inode at the time of the lookup is remembered, so
// that a change of the name before the replace is seen.
class Place {
public:
    Place() = default;
    ~Place();
    Place(const Place &) = delete;
    Place &operator=(const Place &) = delete;

    // Finds the directory that holds `path` once: its symbolic links are
    // resolved, the directory is opened and the name is looked up in it.
    // must_exist: the name must be there (the file to mark). Otherwise (a
    // new file) a symbolic link at the name is read once and its target
    // taken, where the caller or root owns the link. Returns empty or the
    // reason.
    std::string find(const std::string &path, bool must_exist);

    // Opens the name for reading, without following a symbolic link and
    // without blocking, and checks that it is the inode that find saw.
    // Returns the descriptor, or -1 with the reason in `reason`.
    int open_for_reading(struct stat &status, std::string &reason) const;

    bool exists() const { return exists_; }
    bool same_inode(const struct stat &status) const
    {
        return exists_ && status.st_dev == device_ && status.st_ino == inode_;
    }
    int directory_fd() const { return directory_fd_; }
    const std::string &directory() const { return directory_; }
    const std::string &name() const { return name_; }

    // Whether the name is still what find saw: the same inode, or still
    // nothing. Returns empty or why not, naming the file `shown_as` (empty:
    // the file being marked).
    std::string unchanged(const std::string &shown_as) const;

private:
    // Opens directory_ and looks name_ up in it; `found` (may be null)
    // receives what stands there.
    std::string hold(const std::string &path, bool must_exist, struct stat *found = nullptr);

    int directory_fd_ = -1;
    std::string directory_;  // as resolved, for messages
    std::string name_;
    bool exists_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// The new file, made in a Place's directory. Unnamed where the file system
// allows (O_TMPFILE), so that nothing is left behind whatever ends the
// process; otherwise named ".NAME.molvane-archive-unfinished.XXXXXX" and
// removed on every way out the process sees. The destructor removes it
// unless commit has put it in place.
class NewFile {
public:
    NewFile() = default;
    ~NewFile();
    NewFile(const NewFile &) = delete;
    NewFile &operator=(const NewFile &) = delete;

    // Returns empty or the reason.
    std::string create_in(const Place &place);
    int fd() const { return fd_; }

    // Gives the file `mode`'s permission bits, and the owner and group of
    // `owner` where the process may (owner may be null).
    std::string set_attributes(mode_t mode, const struct stat *owner) const;

    // fsyncs the file; checks that the place's name is unchanged (shown in
    // a refusal as `shown_as`); puts the file there (a new name cannot be
    // taken meanwhile: it is made without replacing anything); and fsyncs
    // the directory.
    std::string commit(const Place &place, const std::string &shown_as);

private:
    // Makes a new name ".NAME.molvane-archive-unfinished.XXXXXX" beside the
    // place's name exist through `make` (true: made; false with EEXIST: try
    // another name), with the signals that would remove it blocked, and
    // records it for removal. False with errno set when none could be made.
    template <typename Make> bool take_temporary_name(const Place &place, Make make);
    std::string name_temporary(const Place &place);
    std::string create_named(const Place &place);
    void remove();

    int fd_ = -1;
    int directory_fd_ = -1;  // the place's; not owned
    bool unnamed_ = false;
    std::string temporary_name_;  // while a named temporary exists
};

#endif
