// The --exclude patterns: shell globs matched against archive names.
// `*` matches any run of bytes but "/", `?` one byte but "/", `[...]` one
// byte of a set (`[!...]` or `[^...]` one not in it, `a-z` a range; never
// "/"), `\` takes the next byte as it is; `**` matches any run of bytes,
// "/" included, and `**/` at the start or after a "/" zero or more whole
// components. A pattern without "/" is matched against each component of a
// name; one with "/" against the whole name from the archive's top (a "/"
// at its start only anchors it there). A "/" at the end matches
// directories only. A directory's name is matched without its "/".
#ifndef MOLVANE_ARCHIVE_NAME_PATTERNS_H
#define MOLVANE_ARCHIVE_NAME_PATTERNS_H

#include <bitset>
#include <cstddef>
#include <string>
#include <vector>

class NamePattern {
public:
    // Reads a pattern; false where it is empty, or "/" alone.
    bool read(const std::string &text);
    // Whether the entry of archive name `name` (a directory's without its
    // "/"), whose parents did not match, matches.
    bool matches(const std::string &name, bool directory) const;

private:
    enum class Kind { byte, any_byte, set, run, any_run, components };
    struct Token {
        Kind kind = Kind::byte;
        unsigned char byte = 0;
        std::bitset<256> set;
    };
    bool matches_text(const std::string &text) const;

    std::vector<Token> tokens_;
    bool anchored_ = false;
    bool directories_only_ = false;
};

// Every --exclude given.
class NamePatterns {
public:
    // False where the pattern is empty, or "/" alone.
    bool add(const std::string &text);
    bool empty() const { return patterns_.empty(); }
    // Whether an entry is left out, its parents being in.
    bool excluded(const std::string &name, bool directory) const;

private:
    std::vector<NamePattern> patterns_;
};

#endif
