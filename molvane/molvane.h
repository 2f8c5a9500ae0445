// Entry of the archive runner: its error exit and the sizing of the launch
// vector that main hands to execv.
#ifndef MOLVANE_MOLVANE_H
#define MOLVANE_MOLVANE_H

// Prints "MESSAGE: <text of code>" through perror and exits with status 1.
[[noreturn]] void error_exit(int code, const char *message);

// Largest launch vector, in bytes, that the runner agrees to allocate.
constexpr long long launch_vector_max_bytes = 0x0FFFFFFF;

// Bytes of a launch vector for argc arguments: the runtime launcher's path,
// the option, the archive and the application's arguments, and the final
// null. Computed in 64 bits, so that no int argument can wrap it.
constexpr long long launch_vector_bytes(int argc)
{
    return (static_cast<long long>(argc) + 2) * static_cast<long long>(sizeof(char *));
}

// True when the launch vector for argc arguments is within the runner's limit.
constexpr bool launch_vector_fits(int argc)
{
    const long long bytes = launch_vector_bytes(argc);
    return bytes > 0 && bytes <= launch_vector_max_bytes;
}

#endif
