// Scratch directories and files for the tests, removed again at scope end.
#ifndef TESTS_SUPPORT_TEMP_DIR_H
#define TESTS_SUPPORT_TEMP_DIR_H

#include <string>
#include <sys/types.h>
#include <vector>

namespace test_support {

using Bytes = std::vector<unsigned char>;

// A fresh directory under TMPDIR (or /tmp), its path canonical, mode 0755
// so that an unprivileged child can reach what the test puts there.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
};

void make_directories(const std::string &path);
void write_file(const std::string &path, const Bytes &bytes, mode_t mode = 0644);
void write_file(const std::string &path, const std::string &text, mode_t mode = 0644);
void copy_file(const std::string &from, const std::string &to, mode_t mode);
void make_symlink(const std::string &target, const std::string &link);
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
std::string canonical(const std::string &path);

// Splits records that each end in `terminator`, as the recording stand-ins
// (NUL) and the test libraries (newline) write them.
std::vector<std::string> split_records(const std::string &text, char terminator);

}  // namespace test_support

#endif
