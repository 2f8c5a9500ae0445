// The built runner as a process, from a temporary runtime home whose
// bin/orvik records what reached it.
#include "archive_builder.h"
#include "process.h"
#include "temp_dir.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

using namespace test_support;

namespace {

// Conventional uid of an unprivileged Linux user. When the tests run as root, the
// unreadable-archive case starts the runner under it.
constexpr uid_t nobody = 65534;

// The text that the runner's C library gives an error number, for the
// numbers whose text musl and glibc word differently; the others they share.
std::string runner_error_text(int error)
{
    // Both wordings are kept because strerror would answer with the text of the C library this
    // test is linked to, which need not be the runner's.
    struct Text {
        int error;
        const char *glibc;
        const char *musl;
    };
    static const Text texts[] = {
        {ELOOP, "Too many levels of symbolic links", "Symbolic link loop"},
        {ENAMETOOLONG, "File name too long", "Filename too long"},
        {ENOMEM, "Cannot allocate memory", "Out of memory"},
    };
    for (const Text &text : texts) {
        if (text.error == error) {
            return RUNNER_MUSL ? text.musl : text.glibc;
        }
    }
    // ADD_FAILURE marks the test as failed but lets it go on, so the caller still gets a string. A
    // new errno in a case that uses this function needs a row in the table.
    ADD_FAILURE() << "no text for error " << error;
    return "";
}

// <dir>/rt is the runtime home: lib/molvane, bin/orvik; the archives lie in
// <dir>/apps, the working directory unless a case says otherwise.
class RunnerHome : public testing::Test {
protected:
    // Runs before every test on a new fixture object, so no test sees another's records.
    // Directories come first because the copies and links are placed in them.
    void SetUp() override
    {
        make_directories(home + "/lib");
        make_directories(home + "/bin");
        make_directories(apps + "/sub");
        make_directories(dir / "elsewhere");
        // The runner is copied, not linked: it finds bin/orvik from its own resolved path, and a
        // link would lead it to the build tree instead of the recorder placed here.
        copy_file(MOLVANE_BINARY, runner, 0755);
        copy_file(RECORDING_ORVIK, orvik, 0755);
        write_file(apps + "/app.app", application_archive());
        write_file(apps + "/plain.zip", application_archive(false));
        // Too short to be checked for the marker: this file is refused without the "bad magic
        // number" note that plain.zip gets.
        write_file(apps + "/short.app", filler(34));
        make_symlink("app.app", apps + "/link.app");
        make_symlink(runner, dir / "elsewhere/runner-link");
        make_symlink("rt", dir / "rt-link");
        // The link names itself, so resolving it can never end and gives ELOOP.
        make_symlink("loop.app", apps + "/loop.app");
    }

    // The program to execute and argv[0] are set separately, so a case can start the real runner
    // while telling it a bare or linked name. Tests then change single fields of the result.
    Launch launch_of(const std::vector<std::string> &argv) const
    {
        Launch launch;
        launch.program = runner;
        launch.argv = argv;
        launch.env = {"PATH=/usr/bin:/bin", "MOLVANE_TEST=1"};
        launch.cwd = apps;
        return launch;
    }

    // The recorder names its files after its argv[0], so finding them beside orvik also shows that
    // the runner passed the full launcher path as argv[0]. A missing file gives an empty list,
    // which fails a comparison instead of a read.
    std::vector<std::string> recorded(const char *what) const
    {
        const std::string path = orvik + "." + what;
        return file_exists(path) ? split_records(read_file(path), '\0') : std::vector<std::string>{};
    }

    // Looks for a file that outlives the run, so a test that starts the recorder more than once
    // has to delete it in between.
    bool orvik_ran() const { return file_exists(orvik + ".args"); }

    // A refused run: exit status 1, one line on standard error, nothing started.
    void expect_refused(const Launch &launch, const std::string &expected_err, const std::string &name) const
    {
        // The checks are EXPECT, not ASSERT, so that one failing case in a table does not hide the
        // later ones; the name tells them apart.
        const Outcome outcome = run(launch);
        EXPECT_TRUE(outcome.exited_with(1)) << name << ": " << outcome.describe();
        EXPECT_EQ(outcome.out, "") << name;
        EXPECT_EQ(outcome.err, expected_err) << name;
        EXPECT_FALSE(orvik_ran()) << name;
    }

    // Members are initialised in declaration order and each path below is built from an earlier
    // one, so dir must stay first and home must precede runner and orvik.
    TempDir dir;
    std::string home = dir / "rt";
    std::string runner = home + "/lib/molvane";
    std::string orvik = home + "/bin/orvik";
    std::string apps = dir / "apps";
};

TEST_F(RunnerHome, HandsTheLaunchVectorToTheRuntimeLauncher)
{
    // However a case spells the archive, the launcher must get this one absolute, link-free path.
    const std::string app = apps + "/app.app";
    const std::string non_utf8 = "\xff\xfe\x80";
    // An empty adjust keeps the default launch. The expected tail is what follows the launcher's
    // path and "-vesk" in the recorded arguments, so it is empty when no archive is given.
    struct Case {
        const char *name;
        std::function<void(Launch &)> adjust;
        std::vector<std::string> argv;
        std::vector<std::string> expected_tail;
    };
    const Case cases[] = {
        {"absolute archive path", {}, {runner, app}, {app}},
        {"relative archive path", {}, {runner, "app.app"}, {app}},
        {"archive through a symbolic link", {}, {runner, "link.app"}, {app}},
        {"dot-dot and doubled separators",
         [&](Launch &l) { l.cwd = apps + "/sub"; },
         {runner, "..//sub/../app.app"},
         {app}},
        {"arguments pass unchanged",
         {},
         {runner, "link.app", "", "--help", "-vesk", "two words", non_utf8, "../sub/./x", "link.app"},
         {app, "", "--help", "-vesk", "two words", non_utf8, "../sub/./x", "link.app"}},
        {"only the program name", {}, {runner}, {}},
        {"runner through a symbolic link elsewhere",
         [&](Launch &l) { l.program = dir / "elsewhere/runner-link"; },
         {dir / "elsewhere/runner-link", "app.app"},
         {app}},
        {"runner through a linked runtime home",
         [&](Launch &l) { l.program = dir / "rt-link/lib/molvane"; },
         {dir / "rt-link/lib/molvane", "app.app", "x"},
         {app, "x"}},
        {"bare name in the runner's own directory",
         [&](Launch &l) { l.cwd = home + "/lib"; },
         {"molvane", "../../apps/app.app"},
         {app}},
        {"relative runner path", [&](Launch &l) { l.cwd = dir.path(); }, {"rt/lib/molvane", "apps/app.app"}, {app}},
    };
    // Fresh heap memory is zero: with malloc's perturbation a slot of the
    // launch vector left unwritten holds garbage instead of a lucky null.
    const std::vector<std::string> heaps = {"", "GLIBC_TUNABLES=glibc.malloc.perturb=165"};
    for (const Case &c : cases) {
        for (const std::string &heap : heaps) {
            const std::string name = std::string(c.name) + (heap.empty() ? "" : ", dirty heap");
            // Without this, records of the previous run could satisfy the comparison although the
            // current run recorded nothing.
            unlink((orvik + ".args").c_str());
            Launch launch = launch_of(c.argv);
            // Calling an empty std::function throws, and the cases without a change leave it
            // empty.
            if (c.adjust) {
                c.adjust(launch);
            }
            if (!heap.empty()) {
                launch.env.push_back(heap);
            }
            const Outcome outcome = run(launch);
            // Status 7 is the recorder's own and is returned only after its four files are
            // written. It reaches this test because the runner replaces itself by exec; a refusal
            // would give 1.
            EXPECT_TRUE(outcome.exited_with(7)) << name << ": " << outcome.describe();
            EXPECT_EQ(outcome.out, "") << name;
            EXPECT_EQ(outcome.err, "") << name;
            // The runner inserts one "-vesk" itself. A "-vesk" among the user's arguments must
            // therefore show up as a second one, in its own place after the archive.
            std::vector<std::string> expected = {orvik, "-vesk"};
            expected.insert(expected.end(), c.expected_tail.begin(), c.expected_tail.end());
            EXPECT_EQ(recorded("args"), expected) << name;
        }
    }
}

TEST_F(RunnerHome, ReportsEachFailureOnOneLine)
{
    struct Case {
        const char *name;
        std::vector<std::string> argv;
        std::string expected_err;
    };
    // "invalid path" means the archive's path did not resolve, "invalid file" that it resolved but
    // was refused. The 300 letters plus ".app" make 304 bytes, above Linux's usual limit of 255
    // for one name. The last case fixes the order: the runner's own location is resolved before
    // the archive, so its error wins.
    const Case cases[] = {
        {"missing archive", {runner, "missing.app", "a"}, "invalid path: No such file or directory\n"},
        {"empty archive argument", {runner, ""}, "invalid path: No such file or directory\n"},
        {"archive below a file", {runner, "app.app/x"}, "invalid path: Not a directory\n"},
        {"directory as archive", {runner, "sub"}, "invalid file: Exec format error\n"},
        {"file of 34 bytes", {runner, "short.app"}, "invalid file: Exec format error\n"},
        {"ZIP file without the marker", {runner, "plain.zip"}, "invalid file (bad magic number): Exec format error\n"},
        {"archive through a symbolic link loop",
         {runner, "loop.app"},
         "invalid path: " + runner_error_text(ELOOP) + "\n"},
        {"archive name longer than a name may be",
         {runner, std::string(300, 'n') + ".app"},
         "invalid path: " + runner_error_text(ENAMETOOLONG) + "\n"},
        {"bare name outside the runner's directory",
         {"molvane", "app.app"},
         "can't locate orvik: No such file or directory\n"},
        {"runner and archive both unusable",
         {"molvane", "missing.app"},
         "can't locate orvik: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        expect_refused(launch_of(c.argv), c.expected_err, c.name);
    }
}

TEST_F(RunnerHome, ReportsAnUnusableRuntimeLauncherAtTheExec)
{
    struct Case {
        const char *name;
        // Receives the path of bin/orvik in a new home and leaves there something that exec
        // refuses, or nothing.
        std::function<void(const std::string &orvik)> prepare;
        std::string expected_err;
    };
    const Case cases[] = {
        {"no runtime launcher", [](const std::string &) {}, "molvane failed: No such file or directory\n"},
        {"not executable", [](const std::string &path) { write_file(path, std::string("x"), 0644); },
         "molvane failed: Permission denied\n"},
        {"a directory", [](const std::string &path) { make_directories(path); }, "molvane failed: Permission denied\n"},
        {"no executable format", [](const std::string &path) { write_file(path, filler(64, 0), 0755); },
         "molvane failed: Exec format error\n"},
    };
    for (const Case &c : cases) {
        // Each case gets its own home, since a file, a directory and a missing entry cannot share
        // one path.
        TempDir other;
        make_directories(other / "lib");
        make_directories(other / "bin");
        copy_file(MOLVANE_BINARY, other / "lib/molvane", 0755);
        c.prepare(other / "bin/orvik");
        // The working directory is still the fixture's apps, so the archive passes its checks and
        // only the exec is left to fail.
        Launch launch = launch_of({other / "lib/molvane", "app.app"});
        launch.program = other / "lib/molvane";
        expect_refused(launch, c.expected_err, c.name);
    }
}

TEST_F(RunnerHome, UnreadableArchiveIsReportedWithOpensError)
{
    if (geteuid() == 0 && !user_exists_here(nobody)) {
        GTEST_SKIP() << "root here, but this user namespace maps no uid for nobody";
    }
    // Root reads any file, so the run drops to an unprivileged user.
    write_file(apps + "/secret.app", application_archive(), geteuid() == 0 ? 0600 : 0000);
    Launch launch = launch_of({runner, "secret.app"});
    if (geteuid() == 0) {
        launch.user = nobody;
    }
    // Resolving a path needs no read permission on the file itself, so the failure comes at the
    // open and reads "invalid file", not "invalid path".
    expect_refused(launch, "invalid file: Permission denied\n", "unreadable archive");
}

TEST_F(RunnerHome, PassesOnEnvironmentWorkingDirectoryAndDescriptors)
{
    Launch launch = launch_of({runner, "../app.app"});
    launch.cwd = apps + "/sub";
    // Replaces the default environment so that the whole list can be compared, order included. The
    // useless PATH shows that the launcher is not searched for there.
    launch.env = {"A=1", "EMPTY=", "WITH BLANKS=x y", "PATH=/nowhere"};
    launch.inherit_extra_fd = true;
    const Outcome outcome = run(launch);
    ASSERT_TRUE(outcome.exited_with(7)) << outcome.describe();

    EXPECT_EQ(recorded("env"), launch.env);
    EXPECT_EQ(recorded("cwd"), std::vector<std::string>{apps + "/sub"});

    const std::vector<std::string> fds = recorded("fds");
    std::map<std::string, std::string> targets;
    // The records alternate between descriptor number and target, so fds[0] pairs with fds[1],
    // fds[2] with fds[3]. The bound i + 1 keeps an unpaired last record from being read past the
    // end.
    for (std::size_t i = 0; i + 1 < fds.size(); i += 2) {
        targets[fds[i]] = fds[i + 1];
    }
    // The map sorts the numbers as text, where "10" comes before "2". The expected list below
    // relies on inherited_fd sorting after "2" in that order.
    std::vector<std::string> numbers;
    for (const auto &[fd, target] : targets) {
        numbers.push_back(fd);
        EXPECT_NE(target, apps + "/app.app") << "descriptor " << fd << " of the archive is still open";
    }
    EXPECT_EQ(numbers, (std::vector<std::string>{"0", "1", "2", std::to_string(inherited_fd)}));
    EXPECT_EQ(targets[std::to_string(inherited_fd)], "/dev/null");
}

// Linux before 5.18 starts a program with argc 0 when argv is empty; later
// kernels hand it one empty argument instead. Either way the runner fails.
TEST_F(RunnerHome, EmptyArgumentVector)
{
    // Asks the running kernel instead of parsing its version. Started with argc 0, the recorder
    // uses its fallback name in this directory; with one empty argument its base name is empty and
    // it writes ".args" here, so the fallback file is absent.
    TempDir probe_dir;
    Launch probe;
    probe.program = RECORDING_ORVIK;
    probe.cwd = probe_dir.path();
    probe.null_argv = true;
    ASSERT_TRUE(run(probe).exited_with(7));
    const bool kernel_allows_argc_0 = file_exists(probe_dir / "orvik-started-without-argv0.args");

    Launch launch = launch_of({});
    launch.null_argv = true;
    const Outcome outcome = run(launch);
    EXPECT_TRUE(outcome.exited_with(1)) << outcome.describe();
    // With argc 1 the runner gets an empty argv[0], which resolves to no file, hence the other
    // message.
    EXPECT_EQ(outcome.err, kernel_allows_argc_0 ? "missing args: Exec format error\n"
                                                : "can't locate orvik: No such file or directory\n");
    EXPECT_FALSE(orvik_ran());
}

// One failing call injected at a time: the runner reports it with the right
// message and error number, and starts nothing.
TEST_F(RunnerHome, ReportsInjectedFaults)
{
#if SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers' own malloc and read interceptors would stand in the way";
#endif
#if STATIC_RUNNER
    GTEST_SKIP() << "a static runner loads no LD_PRELOAD shim";
#endif
    const std::vector<std::string> argv = {runner, "app.app", "1", "2", "3", "4", "5"};
    // Seven arguments lose the runner's name and gain the launcher, "-vesk" and a closing null: 7
    // + 2 = 9 pointers, 72 bytes where a pointer has 8. The size singles out this one malloc, so a
    // change to the vector's layout must be followed here.
    const std::string launch_vector_bytes = std::to_string((argv.size() + 2) * sizeof(char *));
    struct Case {
        const char *name;
        std::vector<std::string> fault;
        std::string expected_err;
        const char *archive = "app.app";
    };
    // The realpath cases count calls: the first resolves the runner, the second the archive.
    // Another realpath call ahead of these would shift FAULT_NTH.
    const Case cases[] = {
        {"malloc of the launch vector",
         {"FAULT_CALL=malloc", "FAULT_SIZE=" + launch_vector_bytes},
         "memory allocation failed: " + runner_error_text(ENOMEM) + "\n"},
        {"realpath of the runner",
         {"FAULT_CALL=realpath", "FAULT_NTH=1", "FAULT_ERRNO=" + std::to_string(EIO)},
         "can't locate orvik: Input/output error\n"},
        {"realpath of the archive",
         {"FAULT_CALL=realpath", "FAULT_NTH=2", "FAULT_ERRNO=" + std::to_string(EACCES)},
         "invalid path: Permission denied\n"},
        // A failed read counts as a short file: its own error number is replaced.
        {"read of the archive",
         {"FAULT_CALL=read", "FAULT_ERRNO=" + std::to_string(EIO)},
         "invalid file: Exec format error\n"},
        // The number reported is the check's own, whatever close leaves in errno.
        {"close of a refused archive",
         {"FAULT_CALL=close", "FAULT_NTH=1", "FAULT_ERRNO=" + std::to_string(EIO)},
         "invalid file (bad magic number): Exec format error\n",
         "plain.zip"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = argv;
        // Swaps the archive without changing the argument count, so the computed vector size stays
        // valid.
        args[1] = c.archive;
        Launch launch = launch_of(args);
        // Set only in the child's environment, so the faults do not strike the test process.
        launch.env.push_back(std::string("LD_PRELOAD=") + FAULT_SHIM);
        launch.env.insert(launch.env.end(), c.fault.begin(), c.fault.end());
        expect_refused(launch, c.expected_err, c.name);
    }
}

TEST_F(RunnerHome, PassesOneHundredThousandArguments)
{
    std::vector<std::string> argv = {runner, "app.app"};
    for (int arg = 0; arg < 100000; ++arg) {
        // Every thousandth argument is empty, starting with the first, which gives 100 empty ones
        // spread through the list.
        argv.push_back(arg % 1000 == 0 ? "" : "arg-" + std::to_string(arg));
    }
    const Outcome outcome = run(launch_of(argv));
    ASSERT_TRUE(outcome.exited_with(7)) << outcome.describe();
    std::vector<std::string> expected = {orvik, "-vesk", apps + "/app.app"};
    expected.insert(expected.end(), argv.begin() + 2, argv.end());
    EXPECT_EQ(recorded("args"), expected);
}

// Marked archives past 2 GiB and past 4 GiB, sparse: a 32-bit runner
// without large-file support cannot open them (EOVERFLOW), and one that
// narrows an offset or size would misread them.
TEST_F(RunnerHome, StartsArchivesPast2And4GiB)
{
    // 2 GiB + 4096 is 2147487744, above the signed 32-bit maximum of 2147483647. 4 GiB + 4096 cut
    // to 32 bits leaves 4096, a size that looks plausible but is wrong.
    for (const std::uint64_t size : {(std::uint64_t{2} << 30U) + 4096, (std::uint64_t{4} << 30U) + 4096}) {
        const std::string name = "large-" + std::to_string(size) + ".app";
        const std::string path = apps + "/" + name;
        write_file(path, application_archive());
        // Growing the file by truncate keeps the archive bytes at the front and adds a hole of
        // zeros. If the file system refuses, the skip ends the whole test, including a size not
        // yet tried.
        if (truncate(path.c_str(), static_cast<off_t>(size)) != 0) {
            GTEST_SKIP() << "this file system holds no " << size << "-byte file: " << std::strerror(errno);
        }
        unlink((orvik + ".args").c_str());
        // The name is repeated after "--" to show that only the first argument is made absolute.
        const Outcome outcome = run(launch_of({runner, name, "--", name}));
        EXPECT_TRUE(outcome.exited_with(7)) << name << ": " << outcome.describe();
        EXPECT_EQ(outcome.out, "") << name;
        EXPECT_EQ(outcome.err, "") << name;
        EXPECT_EQ(recorded("args"), (std::vector<std::string>{orvik, "-vesk", path, "--", name})) << name;
        unlink(path.c_str());
    }
}

}  // namespace
