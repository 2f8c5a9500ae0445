// Prints a string in double quotes, escaping quotes, backslashes and bytes
// that are no printable ASCII, so that empty strings and blanks show.
#ifndef DEMO_PRINT_QUOTED_H
#define DEMO_PRINT_QUOTED_H

#include <cstdio>

inline void print_quoted(const char *text)
{
    std::putchar('"');
    for (const char *c = text; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte == '"' || byte == '\\') {
            std::printf("\\%c", byte);
        } else if (byte < 0x20 || byte >= 0x7F) {
            std::printf("\\x%02X", byte);
        } else {
            std::putchar(byte);
        }
    }
    std::putchar('"');
}

// One line per argument: "  [N] "argument"".
inline void print_arguments(int argc, char **argv)
{
    for (int arg = 0; arg < argc; ++arg) {
        std::printf("  [%d] ", arg);
        print_quoted(argv[arg]);
        std::putchar('\n');
    }
}

#endif
