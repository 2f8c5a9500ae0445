// The runtime locator on real directory trees: links, relative forms, levels.
#include "locate_runtime.h"
#include "temp_dir.h"

#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

using namespace test_support;

namespace {

// What one call gave back. The return value and errno are held apart because a failure must report
// the same number in both, and a test can only show that if neither stands in for the other.
struct Located {
    int result;
    int error_number;
    std::string path;
};

// The output buffer is a heap block of exactly runtime_path_size bytes, so
// that the sanitizer build catches a write past it.
Located locate(const std::string &invoked, int levels)
{
    const auto buffer = std::make_unique<char[]>(runtime_path_size);
    // Cleared first, so that a number left by an earlier call cannot pass for one set here. It is
    // read again right after the call, before building a string could change it.
    errno = 0;
    const int result = locate_runtime(invoked.c_str(), buffer.get(), levels);
    const int error_number = errno;
    // The buffer is read only after a success, so path is empty for a refusal whatever was written
    // before it.
    return {result, error_number, result == 0 ? std::string(buffer.get()) : std::string()};
}

// A small runtime tree with two runners, and links to the one in lib and to the tree itself. The
// working directory belongs to the whole process and the tests change it, so TearDown goes back to
// the saved one before the member dir is destroyed.
class LocateRuntime : public testing::Test {
protected:
    void SetUp() override
    {
        make_directories(home + "/lib");
        make_directories(home + "/bin");
        make_directories(dir / "elsewhere");
        write_file(home + "/lib/molvane", std::string("runner"), 0755);
        write_file(home + "/bin/molvane", std::string("runner in bin"), 0755);
        make_symlink(home + "/lib/molvane", dir / "elsewhere/molvane");
        // A relative target counts from the link's own directory, so this leads to home.
        make_symlink("rt", dir / "rt-link");
        // The link names itself, so resolving it cannot end and gives ELOOP.
        make_symlink("loop", dir / "loop");
        ASSERT_EQ(getcwd(saved_cwd, sizeof saved_cwd), saved_cwd);
    }

    void TearDown() override { ASSERT_EQ(chdir(saved_cwd), 0); }

    Located located_from(const std::string &cwd, const std::string &invoked, int levels = 2)
    {
        // Stays in force after the return; relative forms of invoked depend on it, so each case
        // sets its own.
        EXPECT_EQ(chdir(cwd.c_str()), 0) << cwd;
        return locate(invoked, levels);
    }

    TempDir dir;
    std::string home = dir / "rt";
    char saved_cwd[PATH_MAX] = {};
};

// Two levels take off the file name and its directory, and /bin/orvik is appended. Links must be
// resolved before that: elsewhere/molvane stripped as written would give bin/orvik beside rt
// instead of inside it.
TEST_F(LocateRuntime, FindsTheRuntimeLauncherTwoLevelsUp)
{
    const std::string expected = home + "/bin/orvik";
    struct Case {
        const char *name;
        std::string cwd;
        std::string invoked;
    };
    const Case cases[] = {
        {"absolute", "/", home + "/lib/molvane"},
        {"relative to the working directory", home + "/lib", "./molvane"},
        {"dot-dot and a doubled separator", home + "/bin", "../lib//molvane"},
        {"bare name found in the working directory", home + "/lib", "molvane"},
        {"symbolic link to the runner", "/", dir / "elsewhere/molvane"},
        {"symbolic link to the runtime home", "/", dir / "rt-link/lib/molvane"},
        {"runner in the bin directory itself", "/", home + "/bin/molvane"},
        {"dot components", "/", home + "/./lib/./molvane"},
    };
    for (const Case &c : cases) {
        const Located located = located_from(c.cwd, c.invoked);
        EXPECT_EQ(located.result, 0) << c.name;
        EXPECT_EQ(located.path, expected) << c.name;
    }
}

TEST_F(LocateRuntime, ReportsAFailedResolution)
{
    struct Case {
        const char *name;
        std::string cwd;
        std::string invoked;
        int error_number;
    };
    const Case cases[] = {
        {"bare name not in the working directory", dir.path(), "molvane", ENOENT},
        {"missing file", "/", home + "/lib/missing", ENOENT},
        {"empty path", "/", "", ENOENT},
        {"file used as a directory", "/", home + "/lib/molvane/x", ENOTDIR},
        {"symbolic link loop", "/", dir / "loop", ELOOP},
        {"path longer than PATH_MAX", "/", "/" + std::string(PATH_MAX, 'x'), ENAMETOOLONG},
    };
    for (const Case &c : cases) {
        const Located located = located_from(c.cwd, c.invoked);
        EXPECT_EQ(located.result, c.error_number) << c.name;
        EXPECT_EQ(located.error_number, c.error_number) << c.name << ": errno";
    }
}

TEST_F(LocateRuntime, StripsAsManyLevelsAsAsked)
{
    const std::string runner = home + "/lib/molvane";
    // An absolute path has one slash per component: /t/rt/lib/molvane has four of each, so four
    // levels reach the root and five go above it.
    const auto components = static_cast<int>(std::count(runner.begin(), runner.end(), '/'));
    struct Case {
        int levels;
        std::string expected;
    };
    // Zero and negative counts strip nothing, so the runner's own path is then taken as the home.
    const Case cases[] = {
        {-5, runner + "/bin/orvik"},
        {0, runner + "/bin/orvik"},
        {1, home + "/lib/bin/orvik"},
        {2, home + "/bin/orvik"},
        {3, dir.path() + "/bin/orvik"},
        // Everything stripped: the runtime home is the root directory.
        {components, "/bin/orvik"},
    };
    for (const Case &c : cases) {
        const Located located = locate(runner, c.levels);
        EXPECT_EQ(located.result, 0) << c.levels;
        EXPECT_EQ(located.path, c.expected) << c.levels;
    }
}

TEST_F(LocateRuntime, RefusesAHomeAboveTheRoot)
{
    const std::string runner = home + "/lib/molvane";
    const auto components = static_cast<int>(std::count(runner.begin(), runner.end(), '/'));
    for (const Located &located : {locate(runner, components + 1), locate("/", 2), locate("/", 1000)}) {
        EXPECT_EQ(located.result, ENOENT);
        EXPECT_EQ(located.error_number, ENOENT);
    }
    // One level off the root still leaves the root, as stripping every component of a longer path
    // does; two are refused.
    const Located root = locate("/", 1);
    EXPECT_EQ(root.result, 0);
    EXPECT_EQ(root.path, "/bin/orvik");
}

// A resolved path of PATH_MAX - 1 characters, the longest realpath writes,
// with the suffix appended fills the buffer to its last byte.
TEST_F(LocateRuntime, LongestResultFitsTheBuffer)
{
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    std::string path = dir.path();
    const std::string name(200, 'd');
    // Keeps path equal to the working directory's own path. From 80 bytes, 19 rounds of 201 give
    // 3,899; with a PATH_MAX of 4,096 the last name then gets 195 bytes, and the whole comes to
    // 4,095.
    while (path.size() + 1 + name.size() < PATH_MAX - 1) {
        ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
        ASSERT_EQ(chdir(name.c_str()), 0);
        path += "/" + name;
    }
    const std::string last(PATH_MAX - 1 - path.size() - 1, 'f');
    write_file(last, std::string("runner"));
    path += "/" + last;
    ASSERT_EQ(path.size(), static_cast<std::size_t>(PATH_MAX - 1));

    // Zero levels keep the whole path, which makes the longest result: 4,095 bytes, 10 for the
    // suffix and one for the NUL, 4,106 in all.
    const Located located = locate(last, 0);
    EXPECT_EQ(located.result, 0);
    EXPECT_EQ(located.path, path + "/bin/orvik");
    EXPECT_EQ(located.path.size() + 1, runtime_path_size);
}

}  // namespace
