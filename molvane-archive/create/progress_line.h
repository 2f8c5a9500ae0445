// create's progress on a terminal: one line on standard error, rewritten
// in place, once the run has taken a second; nothing where standard error
// is no terminal.
#ifndef MOLVANE_ARCHIVE_PROGRESS_LINE_H
#define MOLVANE_ARCHIVE_PROGRESS_LINE_H

#include <chrono>
#include <cstdint>
#include <cstdio>

class ProgressLine {
public:
    ProgressLine();

    // Entries written and bytes of them read so far; shown at most a few
    // times a second.
    void show(std::uint64_t entries, std::uint64_t bytes);

    // Clears the line, where one was shown.
    void finish();

private:
    using Clock = std::chrono::steady_clock;
    bool terminal_;
    bool shown_ = false;
    Clock::time_point start_;
    Clock::time_point next_;
};

#endif
