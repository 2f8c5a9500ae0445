// The tests' scratch directories are removed without touching anything
// outside them: a link in one, to a file or a directory elsewhere (to
// /dev/null, say), is removed as a link, and what it points at keeps its
// mode. .ci/run checks the machine's own shared nodes after each suite.
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

namespace {

using test_support::TempDir;

mode_t mode_of(const std::string &path)
{
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777U;
}

TEST(TempDirCleanUp, LeavesWhatItsLinksPointAtAsItWas)
{
    const TempDir outside;
    test_support::write_file(outside / "file", std::string("kept"), 0640);
    test_support::make_directories(outside / "directory");
    chmod((outside / "directory").c_str(), 0511);
    std::string removed;
    {
        auto scratch = std::make_unique<TempDir>();
        removed = scratch->path();
        test_support::make_directories(*scratch / "closed/deeper");
        test_support::make_symlink(outside / "file", *scratch / "closed/deeper/to-file");
        test_support::make_symlink(outside / "directory", *scratch / "closed/to-directory");
        chmod((*scratch / "closed/deeper").c_str(), 0);
        chmod((*scratch / "closed").c_str(), 0);
    }
    EXPECT_FALSE(test_support::file_exists(removed));
    EXPECT_EQ(mode_of(outside / "file"), 0640U);
    EXPECT_EQ(mode_of(outside / "directory"), 0511U);
    EXPECT_EQ(test_support::read_file(outside / "file"), "kept");
}

}  // namespace
