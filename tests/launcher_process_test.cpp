// The built launcher as a process, copied beside test libraries that record
// the calls reaching them.
#include "hex.h"
#include "process.h"
#include "temp_dir.h"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace test_support;

namespace {

std::string variant_library(const std::string &name)
{
    return std::string(TAMREL_VARIANT_DIR) + "/libtamrel_" + name + ".so";
}

std::vector<std::string> lines_of(const std::string &path)
{
    return file_exists(path) ? split_records(read_file(path), '\n') : std::vector<std::string>{};
}

// What a start entry records for argv under the given locale.
std::vector<std::string> start_record(const std::vector<std::string> &argv, const std::string &locale = "C")
{
    std::vector<std::string> lines = {"start " + std::to_string(argv.size())};
    for (const std::string &arg : argv) {
        lines.push_back("arg " + hex(arg));
    }
    lines.push_back("locale " + locale);
    return lines;
}

std::vector<std::string> operator+(std::vector<std::string> left, const std::vector<std::string> &right)
{
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

// <dir>/app holds the launcher and, where a case puts one, libtamrel.so.
class LauncherDir : public testing::Test {
protected:
    void SetUp() override
    {
        make_directories(app);
        copy_file(LAUNCHER_BINARY, launcher, 0755);
    }

    void install_library(const std::string &variant, const std::string &directory) const
    {
        copy_file(variant_library(variant), directory + "/libtamrel.so", 0755);
    }

    Launch launch_of(const std::vector<std::string> &argv) const
    {
        Launch launch;
        launch.program = launcher;
        launch.argv = argv;
        // LOCPATH without locales: en_US.utf8 is not available, so the
        // locale stays "C" whatever the machine has installed.
        launch.env = {"PATH=/usr/bin:/bin", "LOCPATH=" + dir.path()};
        launch.cwd = dir.path();
        return launch;
    }

    std::vector<std::string> calls_in(const std::string &directory) const { return lines_of(directory + "/calls.log"); }

    TempDir dir;
    std::string app = dir / "app";
    std::string launcher = app + "/launcher";
};

TEST_F(LauncherDir, DrivesTheLibraryEntries)
{
    const std::vector<std::string> argv = {launcher, "--help", "two words"};
    struct Case {
        const char *variant;
        int status;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"start_stop", 0, start_record(argv) + std::vector<std::string>{"stop"}},
        {"start_only", 0, start_record(argv)},
        {"start_false", 1, start_record(argv)},
        {"stop_only", 1, {}},
        // Loaded with lazy binding: a function that exists nowhere, on a
        // path never taken, does not stop it.
        {"lazy_undefined", 0, start_record(argv) + std::vector<std::string>{"stop"}},
        // Loaded with local symbols: the global scope does not show them.
        {"global_lookup", 0, start_record(argv) + std::vector<std::string>{"global absent", "stop"}},
    };
    for (const Case &c : cases) {
        unlink((app + "/calls.log").c_str());
        install_library(c.variant, app);
        const Outcome outcome = run(launch_of(argv));
        EXPECT_TRUE(outcome.exited_with(c.status)) << c.variant << ": " << outcome.describe();
        EXPECT_EQ(outcome.out, "") << c.variant;
        EXPECT_EQ(outcome.err, "") << c.variant;
        EXPECT_EQ(calls_in(app), c.calls) << c.variant;
    }
}

TEST_F(LauncherDir, HandsTheArgumentsOnUnchanged)
{
    install_library("start_only", app);
    const std::vector<std::vector<std::string>> vectors = {
        {launcher},
        {"launcher-by-another-name"},
        {launcher, "", "\xff\xfe\x80", "--version", "-", "a=b", ""},
    };
    for (const auto &argv : vectors) {
        unlink((app + "/calls.log").c_str());
        const Outcome outcome = run(launch_of(argv));
        EXPECT_TRUE(outcome.exited_with(0)) << outcome.describe();
        EXPECT_EQ(calls_in(app), start_record(argv));
    }
}

TEST_F(LauncherDir, ReportsALibraryThatCannotBeLoaded)
{
    // An ELF file for another machine: the test library with e_machine
    // AArch64, or x86-64 where it is built for AArch64.
    std::string other_machine = read_file(variant_library("start_stop"));
    other_machine[18] = other_machine[18] == '\xB7' ? '\x3E' : '\xB7';
    other_machine[19] = '\0';
    struct Case {
        const char *name;
        std::string content;  // empty: no library at all
    };
    const Case cases[] = {
        {"missing", ""},
        {"no ELF file", "this is not a shared object\n"},
        {"ELF file for another machine", other_machine},
    };
    for (const Case &c : cases) {
        unlink((app + "/libtamrel.so").c_str());
        if (!c.content.empty()) {
            write_file(app + "/libtamrel.so", c.content, 0755);
        }
        const Outcome outcome = run(launch_of({launcher}));
        EXPECT_TRUE(outcome.exited_with(1)) << c.name << ": " << outcome.describe();
        EXPECT_EQ(outcome.out, app + "/libtamrel.so not found.\n") << c.name;
        EXPECT_EQ(outcome.err, "") << c.name;
    }
}

TEST_F(LauncherDir, ThrowingStartEndsTheProcessAbnormally)
{
    install_library("start_throws", app);
    const Outcome outcome = run(launch_of({launcher}));
    EXPECT_TRUE(outcome.killed_by(SIGABRT)) << outcome.describe();
    EXPECT_EQ(calls_in(app), start_record({launcher}));
}

TEST_F(LauncherDir, FindsTheLibraryBesideTheLinksTarget)
{
    install_library("start_stop", app);
    make_directories(dir / "elsewhere");
    install_library("start_false", dir / "elsewhere");
    make_symlink(launcher, dir / "elsewhere/launcher");
    Launch launch = launch_of({"launcher"});
    launch.program = dir / "elsewhere/launcher";
    launch.cwd = dir / "elsewhere";
    const Outcome outcome = run(launch);
    EXPECT_TRUE(outcome.exited_with(0)) << outcome.describe();
    EXPECT_EQ(calls_in(app), start_record({"launcher"}) + std::vector<std::string>{"stop"});
    EXPECT_EQ(calls_in(dir / "elsewhere"), std::vector<std::string>{});
}

// Directories nested below `base` so that the path of the deepest is exactly
// `length` bytes long: full 250-byte names, the last one cut to fit. The test
// stands in the parent of the deepest, since such paths can only be reached
// relatively; all is removed again at scope end.
class DeepDirectory {
public:
    DeepDirectory(const std::string &base, std::size_t length) : base_(base + "/deep")
    {
        EXPECT_EQ(getcwd(saved_, sizeof saved_), saved_);
        make_directories(base_);
        EXPECT_EQ(chdir(base_.c_str()), 0);
        std::size_t path_length = base_.size();
        while (length - path_length - 1 > full_name_.size()) {
            EXPECT_EQ(mkdir(full_name_.c_str(), 0755), 0);
            EXPECT_EQ(chdir(full_name_.c_str()), 0);
            path_length += 1 + full_name_.size();
        }
        name = std::string(length - path_length - 1, 'd');
        EXPECT_EQ(mkdir(name.c_str(), 0755), 0);
    }
    ~DeepDirectory()
    {
        EXPECT_EQ(chdir(saved_), 0);
        EXPECT_EQ(std::system(("rm -rf '" + base_ + "'").c_str()), 0);
    }
    DeepDirectory(const DeepDirectory &) = delete;
    DeepDirectory &operator=(const DeepDirectory &) = delete;

    std::string name;  // the deepest, relative to the working directory

private:
    const std::string full_name_ = std::string(250, 'd');
    std::string base_;
    char saved_[PATH_MAX] = {};
};

// Own paths of 1,500 bytes, and of 4,095, the longest that the 4,096-byte
// buffer holds with its terminating NUL: the library beside them runs. (The
// launcher's name is longer than the library's, so that the library's path
// stays within PATH_MAX too.)
TEST_F(LauncherDir, LongOwnPathsAreReadWhole)
{
    const std::string name = "/launcher-by-a-longer-name";
    for (const std::size_t length : {std::size_t{1500}, std::size_t{PATH_MAX - 1}}) {
        const DeepDirectory deep(dir.path(), length - name.size());
        const std::string own = deep.name + name;
        copy_file(LAUNCHER_BINARY, own, 0755);
        install_library("start_stop", deep.name);
        Launch launch = launch_of({own});
        launch.program = own;
        launch.cwd.clear();  // the deepest directory's parent, where the test stands
        const Outcome outcome = run(launch);
        EXPECT_TRUE(outcome.exited_with(0)) << length << ": " << outcome.describe();
        EXPECT_EQ(calls_in(deep.name), start_record({own}) + std::vector<std::string>{"stop"}) << length;
    }
}

// A library planted in the working directory must not run when the own
// directory is unknown: the own path cannot be read, or is too long to read
// whole.
TEST_F(LauncherDir, UnreadableOwnPathLoadsNothing)
{
    install_library("start_stop", dir.path());
    install_library("start_stop", app);
    Launch launch = launch_of({launcher});
    launch.env.push_back(std::string("LD_PRELOAD=") + READLINK_FAILS);
    launch.env.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
    const Outcome outcome = run(launch);
    EXPECT_TRUE(outcome.exited_with(1)) << outcome.describe();
    EXPECT_EQ(outcome.out, "./libtamrel.so not found.\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(calls_in(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(calls_in(app), std::vector<std::string>{});
}

TEST_F(LauncherDir, OwnPathLongerThanPathMaxLoadsNothing)
{
    const DeepDirectory deep(dir.path(), PATH_MAX + 100);
    copy_file(LAUNCHER_BINARY, deep.name + "/launcher", 0755);
    install_library("start_stop", deep.name);
    install_library("start_stop", ".");
    Launch launch = launch_of({"launcher"});
    launch.program = deep.name + "/launcher";
    launch.cwd.clear();  // the deepest directory's parent, where the test stands
    const Outcome outcome = run(launch);
    EXPECT_TRUE(outcome.exited_with(1)) << outcome.describe();
    EXPECT_EQ(outcome.out, "./libtamrel.so not found.\n");
    EXPECT_EQ(calls_in("."), std::vector<std::string>{});
    EXPECT_EQ(calls_in(deep.name), std::vector<std::string>{});
}

// Makes en_US.utf8 from the system's locale sources into a directory of the
// test's own. Returns false where the sources or localedef are missing.
// The files are in the byte order of the C library that reads them, which
// in a cross build need not be the host's localedef's own.
bool make_locale(const std::string &directory)
{
    const char *const byte_order = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? " --big-endian" : "";
    const std::string command =
        "localedef" + std::string(byte_order) + " -i en_US -f UTF-8 '" + directory + "/en_US.utf8' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

TEST_F(LauncherDir, SetsTheLocaleWhereItExists)
{
    install_library("start_stop", app);
    const std::string locales = dir / "locales";
    make_directories(locales);
    if (!make_locale(locales)) {
        GTEST_SKIP() << "localedef cannot make en_US.utf8 here (Debian package locales)";
    }
    Launch launch = launch_of({launcher});
    launch.env = {"LOCPATH=" + locales};
    const Outcome outcome = run(launch);
    EXPECT_TRUE(outcome.exited_with(0)) << outcome.describe();
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(calls_in(app), start_record({launcher}, "en_US.utf8") + std::vector<std::string>{"stop"});

    // Set before the library loads: its constructors see it already.
    unlink((app + "/calls.log").c_str());
    install_library("constructor_locale", app);
    EXPECT_TRUE(run(launch).exited_with(0));
    EXPECT_EQ(calls_in(app), std::vector<std::string>{"constructor locale en_US.utf8"} +
                                 start_record({launcher}, "en_US.utf8") + std::vector<std::string>{"stop"});
}

TEST_F(LauncherDir, MissingLocaleChangesNothing)
{
    for (const char *variant : {"start_stop", "start_false"}) {
        unlink((app + "/calls.log").c_str());
        install_library(variant, app);
        const Outcome outcome = run(launch_of({launcher}));  // LOCPATH holds no locale
        EXPECT_TRUE(outcome.exited_with(variant == std::string("start_stop") ? 0 : 1)) << outcome.describe();
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(calls_in(app).at(start_record({launcher}).size() - 1), "locale C");
    }
}

}  // namespace
