// Runs a program as a child process and collects what it printed.
#ifndef TESTS_SUPPORT_PROCESS_H
#define TESTS_SUPPORT_PROCESS_H

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace test_support {

struct Launch {
    std::string program;            // path handed to execve
    std::vector<std::string> argv;  // the whole vector, argv[0] included
    std::vector<std::string> env;   // the whole environment
    std::string cwd;                // empty: the test's own
    std::optional<uid_t> user;      // drop to this uid (and its gid) first
    bool inherit_extra_fd = false;  // leave /dev/null open on fd 9
    bool null_argv = false;         // hand execve an empty argv
};

struct Outcome {
    int wait_status = 0;
    std::string out;
    std::string err;

    bool exited_with(int code) const;
    bool killed_by(int signal_number) const;
    std::string describe() const;
};

// The fd left open for the child when Launch::inherit_extra_fd is set.
constexpr int inherited_fd = 9;

// Whether uid has a mapping in this process's user namespace, so that a
// child may switch to it (inside a namespace mapped for root alone, other
// users have none).
bool user_exists_here(uid_t uid);

// Stdin is /dev/null; every other descriptor but 1, 2 (and the extra one)
// is closed before the exec.
Outcome run(const Launch &launch);

}  // namespace test_support

#endif
