// The clean-up when a signal ends the tool: the one named temporary file
// pending at that moment is removed before the signal takes its default
// action. NewFile (replace_file.h) names the file; create and mark install
// the handlers before their first file.
#ifndef MOLVANE_ARCHIVE_CLEANUP_SIGNALS_H
#define MOLVANE_ARCHIVE_CLEANUP_SIGNALS_H

#include <csignal>
#include <string>

// Removes a pending named temporary file when any signal that can be
// caught ends the process (every one whose default action ends it, but
// those the tool was started with ignored), and turns a file-size limit
// into EFBIG from write instead of SIGXFSZ. Call once, before the first
// file.
void install_cleanup_handlers();

// Blocks every signal that would end the process while the pending name
// changes meaning, those the C library keeps for itself (32 and 33 with
// glibc, 32 to 34 with musl), which no handler can catch, included.
class SignalsBlocked {
public:
    SignalsBlocked();
    ~SignalsBlocked();
    SignalsBlocked(const SignalsBlocked &) = delete;
    SignalsBlocked &operator=(const SignalsBlocked &) = delete;

private:
    unsigned long saved_[8 / sizeof(unsigned long)] = {};  // the kernel's 64-bit set
};

// The name in the directory that a signal's handler is to remove, and
// then none; call with the signals blocked.
void set_pending_removal(int directory_fd, const std::string &name);
void clear_pending_removal();

#endif
