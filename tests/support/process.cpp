/*
 * Starts a program in a controlled environment and gathers its output and wait status. run
 * prepares the argument vectors and pipes, forks, and lets become_child set up and execute the
 * program while the parent drains both pipes and then reaps the child. The order matters: the
 * vectors are built before the fork because the child must not allocate, and the output is read
 * before waiting because a child blocked on a full pipe would not exit.
 */
#include "process.h"

#include <fstream>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

namespace {

// The pointers lead into the given strings, which must outlive the vector and stay unchanged. The
// extra element is the null that execve needs at the end: two strings give three pointers.
std::vector<char *> c_vector(const std::vector<std::string> &strings)
{
    std::vector<char *> vector(strings.size() + 1, nullptr);
    std::transform(strings.begin(), strings.end(), vector.begin(),
                   [](const std::string &text) { return const_cast<char *>(text.c_str()); });
    return vector;
}

// Runs in the forked child: only async-signal-safe calls until execve.
[[noreturn]] void become_child(const Launch &launch, char **argv, char **envp, int out_fd, int err_fd)
{
    // Whatever ran the tests (a shell's background job ignores SIGINT and
    // SIGQUIT), the program starts with every signal at its default and
    // none blocked, as from a terminal.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    // The kernel refuses this for some signals, SIGKILL and SIGSTOP among them, and that does no
    // harm, so the result is not looked at.
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        sigaction(signal_number, &default_action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null_fd = open("/dev/null", O_RDWR);
    // The copies that dup2 makes do not carry close-on-exec, so 0, 1 and 2 survive the exec
    // although the pipe ends themselves do not.
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) {
        _exit(126);
    }
    // Comes after the pipes are in place on 1 and 2, because descriptor 9 might have been one of
    // the pipe ends.
    if (launch.inherit_extra_fd && dup2(null_fd, inherited_fd) < 0) {
        _exit(126);
    }
    // With the extra descriptor kept, 3 to 8 and everything from 10 up are closed. Without it,
    // everything from 3 up.
    const unsigned first_closed = launch.inherit_extra_fd ? inherited_fd + 1 : 3;
    if (launch.inherit_extra_fd) {
        syscall(SYS_close_range, 3U, static_cast<unsigned>(inherited_fd - 1), 0U);
    }
    syscall(SYS_close_range, first_closed, ~0U, 0U);
    if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) {
        _exit(126);
    }
    // The group goes first: once the user has been given up, the process may no longer have the
    // right to change its group.
    if (launch.user && (setgid(*launch.user) != 0 || setuid(*launch.user) != 0)) {
        _exit(126);
    }
    // A relative program path is resolved from the new working directory. Status 127 means that
    // the exec failed, 126 that a step before it did.
    execve(launch.program.c_str(), argv, envp);
    _exit(127);
}

// Reads both pipes to their end, whichever fills first.
void drain(int out_fd, int err_fd, Outcome &outcome)
{
    std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
    std::array<std::string *, 2> sinks{&outcome.out, &outcome.err};
    int open_count = 2;
    while (open_count > 0) {
        // poll skips entries with a negative descriptor, which is how a finished pipe drops out.
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("poll failed");
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // Any event counts, not just POLLIN, because a closed pipe may report only a hangup.
            // The read then returns 0 and ends that pipe.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            std::array<char, 4096> chunk{};
            const ssize_t got = read(fds[i].fd, chunk.data(), chunk.size());
            if (got > 0) {
                sinks[i]->append(chunk.data(), static_cast<std::size_t>(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

}  // namespace

Outcome run(const Launch &launch)
{
    std::vector<char *> argv = c_vector(launch.argv);
    std::vector<char *> envp = c_vector(launch.env);
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        char *no_args[] = {nullptr};
        become_child(launch, launch.null_argv ? no_args : argv.data(), envp.data(), out_pipe[1], err_pipe[1]);
    }
    // The parent's copies of the write ends must go, or the pipes would never reach their end and
    // drain would wait forever.
    close(out_pipe[1]);
    close(err_pipe[1]);
    Outcome outcome;
    drain(out_pipe[0], err_pipe[0], outcome);
    while (waitpid(child, &outcome.wait_status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("waitpid failed");
        }
    }
    return outcome;
}

// The exit code means something only after a normal exit, so a signal death matches no code.
bool Outcome::exited_with(int code) const
{
    return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code;
}

bool Outcome::killed_by(int signal_number) const
{
    return WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == signal_number;
}

std::string Outcome::describe() const
{
    std::string status = WIFEXITED(wait_status)     ? "exit " + std::to_string(WEXITSTATUS(wait_status))
                         : WIFSIGNALED(wait_status) ? "signal " + std::to_string(WTERMSIG(wait_status))
                                                    : "status " + std::to_string(wait_status);
    return status + "; stdout [" + out + "]; stderr [" + err + "]";
}

bool user_exists_here(uid_t uid)
{
    std::ifstream map("/proc/self/uid_map");
    unsigned long inside = 0;
    unsigned long outside = 0;
    unsigned long count = 0;
    while (map >> inside >> outside >> count) {
        // With the map line "0 1000 1", uid 0 is found and uid 1000 is not, as 1000 - 0 is not
        // below 1. Testing uid >= inside first keeps the subtraction from wrapping.
        if (uid >= inside && uid - inside < count) {
            return true;
        }
    }
    return false;
}

}  // namespace test_support
