// Replaces a file only by renaming a complete, durable temporary file over
// it, and removes the temporary file on every way out it can see.
#ifndef MOLVANE_ARCHIVE_REPLACE_FILE_H
#define MOLVANE_ARCHIVE_REPLACE_FILE_H

#include <string>
#include <sys/stat.h>

// Removes a pending temporary file when SIGHUP, SIGINT, SIGQUIT, SIGTERM or
// SIGPIPE ends the process, and turns a file-size limit into EFBIG from
// write instead of SIGXFSZ. Call once, before the first temporary file.
void install_cleanup_handlers();

// A new file beside `target`, named after it and after this program
// (".NAME.molvane-archive-unfinished.XXXXXX"), so that one left behind by a
// killed process says what it is. Removed by the destructor unless
// commit_over has renamed it.
class TemporaryFile {
public:
    TemporaryFile() = default;
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;

    // Returns empty or the reason.
    std::string create_beside(const std::string &target);
    int fd() const { return fd_; }
    const std::string &path() const { return path_; }

    // Gives the file `mode`'s permission bits, and the owner and group of
    // `owner` where the process may (owner may be null).
    std::string set_attributes(mode_t mode, const struct stat *owner) const;

    // fsyncs the file, renames it over `target` and fsyncs the directory.
    std::string commit_over(const std::string &target);

private:
    void remove();

    int fd_ = -1;
    std::string path_;
    std::string directory_;
};

// Where a file that is to be replaced really lies: symbolic links in
// `path` are followed, so that the link stays and its target is replaced.
// A path that does not exist yet is taken as it is.
std::string replacement_target(const std::string &path);

#endif
