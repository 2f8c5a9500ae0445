// Stand-in for the runtime launcher orvik: prints the launch vector it was
// handed, one argument a line, quoted and escaped so that empty strings,
// blanks and non-text bytes show.
#include <cstdio>

namespace {

void print_quoted(const char *text)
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

} // namespace

int main(int argc, char **argv)
{
    std::printf("orvik received %d arguments:\n", argc);
    for (int arg = 0; arg < argc; ++arg) {
        std::printf("  [%d] ", arg);
        print_quoted(argv[arg]);
        std::putchar('\n');
    }
    return 0;
}
