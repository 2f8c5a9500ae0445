// The handlers may only call async-signal-safe functions: the one name
// they remove is kept in fixed storage, and changes only with every signal
// that would run them blocked.
#include "paths/cleanup_signals.h"

#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The one named temporary file that a signal handler may have to remove.
char pending_name[NAME_MAX + 1];
volatile sig_atomic_t pending_directory = -1;

extern "C" void remove_pending_and_die(int signal_number)
{
    if (pending_directory >= 0) {
        unlinkat(pending_directory, pending_name, 0);
    }
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Whether the signal's default action ends the process (with or without a
// core); SIGKILL and SIGSTOP are not for catching, and SIGXFSZ is ignored.
bool ends_the_process(int signal_number)
{
    switch (signal_number) {
    case SIGKILL:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGCONT:
    case SIGCHLD:
    case SIGURG:
    case SIGWINCH:
    case SIGXFSZ:
        return false;
    default:
        return true;
    }
}

// Every signal that would end the process: the ones numbered below the
// real-time ones, and the real-time ones this C library leaves to programs.
template <typename Act> void for_each_ending_signal(Act act)
{
    for (int signal_number = 1; signal_number < SIGRTMIN; ++signal_number) {
        if (ends_the_process(signal_number) && sigaction(signal_number, nullptr, nullptr) == 0) {
            act(signal_number);
        }
    }
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        act(signal_number);
    }
}

sigset_t ending_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for_each_ending_signal([&set](int signal_number) { sigaddset(&set, signal_number); });
    return set;
}

// The kernel's signal set is its first 64 bits, in words of the C
// library's sigset_t, as both glibc and musl lay it out.
constexpr std::size_t kernel_set_bytes = 8;
constexpr int first_kept_signal = 32;
using KernelSet = unsigned long[kernel_set_bytes / sizeof(unsigned long)];

// Every ending signal and those the C library keeps for itself (from 32 up
// to its first real-time one): they cannot be caught, and would end the
// process without its clean-up, but they can wait while names change.
void all_ending_signals(KernelSet &words)
{
    const sigset_t set = ending_signals();
    std::memcpy(words, &set, sizeof words);
    constexpr unsigned bits = sizeof(unsigned long) * 8U;
    for (int signal_number = first_kept_signal; signal_number < SIGRTMIN; ++signal_number) {
        const auto bit = static_cast<unsigned>(signal_number - 1);
        words[bit / bits] |= 1UL << (bit % bits);
    }
}

}  // namespace

// The C library's sigprocmask leaves the signals it keeps unblocked: the
// mask is set by the system call itself.
SignalsBlocked::SignalsBlocked()
{
    KernelSet set{};
    all_ending_signals(set);
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, set, saved_, kernel_set_bytes);
}

SignalsBlocked::~SignalsBlocked()
{
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, saved_, nullptr, kernel_set_bytes);
}

void set_pending_removal(int directory_fd, const std::string &name)
{
    std::memcpy(pending_name, name.c_str(), name.size() + 1);
    pending_directory = directory_fd;
}

void clear_pending_removal()
{
    pending_directory = -1;
}

void install_cleanup_handlers()
{
    std::signal(SIGXFSZ, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = remove_pending_and_die;
    action.sa_mask = ending_signals();
    for_each_ending_signal([&action](int signal_number) {
        struct sigaction before {};
        // A signal ignored when the tool started stays ignored, as a shell
        // running it in the background asks.
        if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
            sigaction(signal_number, &action, nullptr);
        }
    });
}
