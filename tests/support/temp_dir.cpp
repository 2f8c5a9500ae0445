/*
 * Creates scratch directories, fills them and takes them down again, with failures of setup
 * reported as exceptions. TempDir removes its tree in two stages: passes that give directories
 * their rights back from the top down, then one walk that deletes from the bottom up. Neither
 * stage follows links.
 */
#include "temp_dir.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace test_support {

namespace {

// Adds the text of errno as it stands at the time of the call.
[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// remove unlinks files and links and removes empty directories. A nonzero result stops the walk.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

// Gives back the search, read and write rights that a test may have taken
// from a directory, which its removal needs. Only directories, and never
// through a link: a link in a test's tree may point at /dev/null, /tmp or
// anything else on the machine.
bool unreadable_met = false;

// nftw passes no argument of the caller's through, so the result goes out by way of
// unreadable_met, which all TempDir objects share: two must not be destroyed at the same time on
// different threads. Returning 0 keeps the walk going even after a failure.
int restore_rights(const char *path, const struct stat *, int type, struct FTW *)
{
    unreadable_met = unreadable_met || type == FTW_DNR;
    if (type == FTW_D || type == FTW_DNR) {
        if (fchmodat(AT_FDCWD, path, 0700, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT) {
            std::fprintf(stderr, "cannot give back the rights on %s: %s\n", path, std::strerror(errno));
        }
    }
    return 0;
}

}  // namespace

TempDir::TempDir()
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/molvane-test.XXXXXX";
    // Overwrites the six X in place, so pattern holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        fail("mkdtemp " + pattern);
    }
    // mkdtemp creates the directory with mode 0700, which would shut out other users.
    chmod(pattern.c_str(), 0755);
    path_ = canonical(pattern);
}

TempDir::~TempDir()
{
    // A directory that could not be read is opened by the next pass, one
    // level deeper each time.
    for (int pass = 0; pass < 64; ++pass) {
        unreadable_met = false;
        nftw(path_.c_str(), restore_rights, 16, FTW_PHYS);
        if (!unreadable_met) {
            break;
        }
    }
    // Contents come before their directory, which has to be empty when it is removed.
    nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void make_directories(const std::string &path)
{
    // The search starts at 1 to skip a leading slash. "/a/b" gives "/a", then, with no slash left,
    // the whole path. Directories that already exist keep their mode.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (mkdir(prefix.c_str(), 0755) == 0) {
            chmod(prefix.c_str(), 0755);  // whatever the umask: unprivileged children pass through
        } else if (errno != EEXIST) {
            fail("mkdir " + prefix);
        }
        if (slash == std::string::npos) {
            return;
        }
    }
}

void write_file(const std::string &path, const Bytes &bytes, mode_t mode)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        fail("open " + path);
    }
    std::size_t done = 0;
    // write may take fewer bytes than it was offered, so the rest is offered again.
    while (done < bytes.size()) {
        const ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            close(fd);
            fail("write " + path);
        }
        done += static_cast<std::size_t>(written);
    }
    // Sets the exact mode: the one given to open is cut by the umask and ignored for a file that
    // already exists.
    fchmod(fd, mode);
    close(fd);
}

void write_file(const std::string &path, const std::string &text, mode_t mode)
{
    write_file(path, Bytes(text.begin(), text.end()), mode);
}

// The source is read completely before the target is truncated, and its mode is not carried over.
void copy_file(const std::string &from, const std::string &to, mode_t mode)
{
    const std::string content = read_file(from);
    write_file(to, content, mode);
}

// The target is stored as given and need not exist. A name already taken by something else is an
// error.
void make_symlink(const std::string &target, const std::string &link)
{
    if (symlink(target.c_str(), link.c_str()) != 0) {
        fail("symlink " + link);
    }
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Looks at the link itself, so a dangling link counts as existing.
bool file_exists(const std::string &path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

std::string canonical(const std::string &path)
{
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        fail("realpath " + path);
    }
    return resolved;
}

// With newline as terminator, "a\n\nb" gives "a" and an empty record. The "b" is dropped because
// nothing ends it.
std::vector<std::string> split_records(const std::string &text, char terminator)
{
    std::vector<std::string> records;
    std::size_t start = 0;
    for (std::size_t end = text.find(terminator); end != std::string::npos; end = text.find(terminator, start)) {
        records.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return records;
}

}  // namespace test_support
