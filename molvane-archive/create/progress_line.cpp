/*
 * Draws against one deadline: show returns early until next_ has come, then moves it on, and
 * finish erases only what show drew.
 */
#include "create/progress_line.h"

#include <unistd.h>

ProgressLine::ProgressLine() : terminal_(isatty(STDERR_FILENO) == 1), start_(Clock::now()), next_(start_)
{
    next_ += std::chrono::seconds(1);
}

void ProgressLine::show(std::uint64_t entries, std::uint64_t bytes)
{
    if (!terminal_) {
        return;
    }
    const Clock::time_point now = Clock::now();
    if (now < next_) {
        return;
    }
    // Counted from now, not the old deadline, so calls after a long gap do not redraw in a burst.
    next_ = now + std::chrono::milliseconds(200);
    shown_ = true;
    std::fprintf(stderr, "\rmolvane-archive: %llu entries, %.1f MiB\033[K", static_cast<unsigned long long>(entries),
                 static_cast<double>(bytes) / (1024.0 * 1024.0));
    std::fflush(stderr);
}

void ProgressLine::finish()
{
    if (shown_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        // A second finish then writes nothing.
        shown_ = false;
    }
}
