/*
 * Turns names that may hold control bytes into text that stays on one line, shown() for reading
 * and pasteable() for a shell command. Both spell such bytes through escaped(), so a newline looks
 * the same in either.
 */
#include "shown_name.h"

#include "explain.h"

#include <cstdio>

namespace {

bool is_control(unsigned char byte)
{
    // Bytes from 0x80 up do not count, so UTF-8 names pass through unchanged.
    return byte < 0x20 || byte == 0x7f;
}

// The escape of one byte as both shown() and $'...' write it.
std::string escaped(unsigned char byte)
{
    switch (byte) {
    case '\n':
        return "\\n";
    case '\t':
        return "\\t";
    case '\\':
        return "\\\\";
    default:
        break;
    }
    if (!is_control(byte)) {
        return std::string(1, static_cast<char>(byte));
    }
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02x", byte);
    return hex;
}

bool has_control(const std::string &word)
{
    for (const char character : word) {
        if (is_control(static_cast<unsigned char>(character))) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string shown(const std::string &name)
{
    std::string result;
    result.reserve(name.size());
    for (const char character : name) {
        result += escaped(static_cast<unsigned char>(character));
    }
    return result;
}

std::string pasteable(const std::string &word)
{
    if (!has_control(word)) {
        return shell_quoted(word);
    }
    // An empty word has already returned above, so word[0] is a real character. The ./ keeps a
    // command from reading a leading dash as an option.
    std::string quoted = word[0] == '-' ? "$'./" : "$'";
    for (const char character : word) {
        quoted += character == '\'' ? std::string("\\'") : escaped(static_cast<unsigned char>(character));
    }
    return quoted + "'";
}
