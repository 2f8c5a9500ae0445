// File names as the tool prints them: one name is always one line of plain
// text, and a name in an advised command still works when pasted.
#ifndef MOLVANE_ARCHIVE_SHOWN_NAME_H
#define MOLVANE_ARCHIVE_SHOWN_NAME_H

#include <string>

// `name` with its controls escaped: "\n", "\t", other bytes below 0x20 and
// 0x7f as "\xHH", the C1 controls too (U+0080 to U+009F in UTF-8, each of
// its two bytes as "\xHH", and a byte 0x80 to 0x9F outside any UTF-8
// sequence), and a backslash as "\\"; every other byte as it is.
std::string shown(const std::string &name);

// `word` quoted for a POSIX shell, and made safe to paste as an operand:
// a name that begins with '-' gets "./" before it.
std::string shell_quoted(const std::string &word);

// `word` as an operand for a shell, safe to print: shell_quoted's form
// where the word holds no control byte, and otherwise $'...' with the
// control bytes escaped (bash, ksh and zsh read it back as the same bytes).
std::string pasteable(const std::string &word);

#endif
