#include "base/shown_name.h"

#include "base/utf8.h"

#include <cstdio>

namespace {

// The character at `at`: how many bytes it takes (one where no UTF-8
// sequence begins there), and whether a terminal would act on it as a
// control: a C0 control or DEL, a C1 control as UTF-8 (U+0080 to U+009F),
// or a byte 0x80 to 0x9F that is no part of a UTF-8 sequence (a C1 control
// to a terminal that reads 8-bit codes).
struct Character {
    std::size_t length;
    bool control;
};

Character character_at(const std::string &text, std::size_t at)
{
    const auto byte = static_cast<unsigned char>(text[at]);
    const std::size_t length = utf8_length(text, at);
    if (length == 1) {
        return {1, byte < 0x20 || byte == 0x7f};
    }
    if (length == 0) {
        return {1, byte >= 0x80 && byte <= 0x9f};
    }
    const auto second = static_cast<unsigned char>(text[at + 1]);
    return {length, length == 2 && byte == 0xC2 && second <= 0x9f};
}

// The escape of one byte of a control, as both shown() and $'...' write it.
std::string escaped(unsigned char byte)
{
    switch (byte) {
    case '\n':
        return "\\n";
    case '\t':
        return "\\t";
    default:
        break;
    }
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02x", byte);
    return hex;
}

// `word` with its controls and backslashes escaped and, inside $'...', its
// single quotes too.
std::string escaped_word(const std::string &word, bool dollar_quoted)
{
    std::string result;
    result.reserve(word.size());
    for (std::size_t at = 0; at < word.size();) {
        const Character character = character_at(word, at);
        if (character.control) {
            for (std::size_t byte = 0; byte < character.length; ++byte) {
                result += escaped(static_cast<unsigned char>(word[at + byte]));
            }
        } else if (word[at] == '\\') {
            result += "\\\\";
        } else if (word[at] == '\'' && dollar_quoted) {
            result += "\\'";
        } else {
            result.append(word, at, character.length);
        }
        at += character.length;
    }
    return result;
}

bool has_control(const std::string &word)
{
    for (std::size_t at = 0; at < word.size();) {
        const Character character = character_at(word, at);
        if (character.control) {
            return true;
        }
        at += character.length;
    }
    return false;
}

bool safe_in_shell(char character)
{
    return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
           (character >= '0' && character <= '9') || std::string("_./:@%+=,-").find(character) != std::string::npos;
}

}  // namespace

std::string shell_quoted(const std::string &word)
{
    std::string operand = !word.empty() && word[0] == '-' ? "./" + word : word;
    bool plain = !operand.empty();
    for (const char character : operand) {
        plain = plain && safe_in_shell(character);
    }
    if (plain) {
        return operand;
    }
    std::string quoted = "'";
    for (const char character : operand) {
        quoted += character == '\'' ? std::string("'\\''") : std::string(1, character);
    }
    return quoted + "'";
}

std::string shown(const std::string &name)
{
    return escaped_word(name, false);
}

std::string pasteable(const std::string &word)
{
    if (!has_control(word)) {
        return shell_quoted(word);
    }
    return (word[0] == '-' ? "$'./" : "$'") + escaped_word(word, true) + "'";
}
