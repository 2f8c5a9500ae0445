// A pattern is read into tokens once and matched by following every way
// through it at once, one byte of the name at a time: the cost is the
// name's length times the pattern's, whatever the stars.
#include "create/name_patterns.h"

#include <algorithm>

namespace {

// A bracket expression from `at` (just after "["); false where it is not
// closed, and the "[" is then a byte like any other.
bool read_set(const std::string &text, std::size_t &at, std::bitset<256> &set)
{
    std::size_t here = at;
    const bool negated = here < text.size() && (text[here] == '!' || text[here] == '^');
    if (negated) {
        ++here;
    }
    std::bitset<256> chosen;
    bool first = true;
    while (here < text.size() && (text[here] != ']' || first)) {
        first = false;
        auto low = static_cast<unsigned char>(text[here]);
        if (low == '\\' && here + 1 < text.size()) {
            low = static_cast<unsigned char>(text[++here]);
        }
        unsigned char high = low;
        if (here + 2 < text.size() && text[here + 1] == '-' && text[here + 2] != ']') {
            high = static_cast<unsigned char>(text[here + 2]);
            here += 2;
        }
        for (unsigned byte = low; byte <= high; ++byte) {
            chosen.set(byte);
        }
        ++here;
    }
    if (here >= text.size()) {
        return false;
    }
    set = negated ? ~chosen : chosen;
    set.reset('/');
    at = here + 1;
    return true;
}

}  // namespace

bool NamePattern::read(const std::string &text)
{
    std::string body = text;
    if (!body.empty() && body.back() == '/') {
        directories_only_ = true;
        body.pop_back();
    }
    if (!body.empty() && body.front() == '/') {
        anchored_ = true;
        body.erase(0, 1);
    }
    if (body.empty()) {
        return false;
    }
    anchored_ = anchored_ || body.find('/') != std::string::npos;
    for (std::size_t at = 0; at < body.size();) {
        Token token;
        const char byte = body[at];
        if (byte == '*' && at + 1 < body.size() && body[at + 1] == '*') {
            const bool whole = (at == 0 || body[at - 1] == '/') && at + 2 < body.size() && body[at + 2] == '/';
            token.kind = whole ? Kind::components : Kind::any_run;
            at += whole ? 3 : 2;
        } else if (byte == '*') {
            token.kind = Kind::run;
            ++at;
        } else if (byte == '?') {
            token.kind = Kind::any_byte;
            ++at;
        } else if (std::size_t after = at + 1; byte == '[' && read_set(body, after, token.set)) {
            token.kind = Kind::set;
            at = after;
        } else {
            if (byte == '\\' && at + 1 < body.size()) {
                ++at;
            }
            token.byte = static_cast<unsigned char>(body[at]);
            ++at;
        }
        tokens_.push_back(token);
    }
    return true;
}

// States: 2 * i is "at token i", 2 * i + 1 "inside token i" (a `**/` that
// has begun a component); 2 * size() is the end of the pattern.
bool NamePattern::matches_text(const std::string &text) const
{
    const std::size_t end = tokens_.size();
    std::vector<unsigned char> now(2 * end + 2, 0);
    std::vector<unsigned char> next(now.size(), 0);
    const auto reach = [&next](std::size_t state, bool condition) {
        if (condition) {
            next[state] = 1;
        }
    };
    // What a state reaches without a byte: past a star, past `**/`.
    const auto close = [this, end](std::vector<unsigned char> &states) {
        for (std::size_t i = 0; i < end; ++i) {
            const Kind kind = tokens_[i].kind;
            if (states[2 * i] != 0 && (kind == Kind::run || kind == Kind::any_run || kind == Kind::components)) {
                states[2 * (i + 1)] = 1;
            }
        }
    };
    now[0] = 1;
    close(now);
    for (const char character : text) {
        const auto byte = static_cast<unsigned char>(character);
        std::fill(next.begin(), next.end(), 0);
        for (std::size_t i = 0; i < end; ++i) {
            const Token &token = tokens_[i];
            const bool at = now[2 * i] != 0;
            const bool inside = now[2 * i + 1] != 0;
            if (!at && !inside) {
                continue;
            }
            switch (token.kind) {
            case Kind::byte:
                reach(2 * (i + 1), at && byte == token.byte);
                break;
            case Kind::any_byte:
                reach(2 * (i + 1), at && byte != '/');
                break;
            case Kind::set:
                reach(2 * (i + 1), at && token.set.test(byte));
                break;
            case Kind::run:
                reach(2 * i, at && byte != '/');
                break;
            case Kind::any_run:
                reach(2 * i, at);
                break;
            case Kind::components:
                reach(2 * i + 1, true);
                reach(2 * (i + 1), byte == '/');
                break;
            }
        }
        close(next);
        now.swap(next);
    }
    return now[2 * end] != 0;
}

bool NamePattern::matches(const std::string &name, bool directory) const
{
    if (directories_only_ && !directory) {
        return false;
    }
    // A parent that matched was left out with all below it: of a name
    // whose parents are in, only the last component is left to match.
    const std::size_t slash = name.rfind('/');
    return matches_text(anchored_ || slash == std::string::npos ? name : name.substr(slash + 1));
}

bool NamePatterns::add(const std::string &text)
{
    NamePattern pattern;
    if (!pattern.read(text)) {
        return false;
    }
    patterns_.push_back(std::move(pattern));
    return true;
}

bool NamePatterns::excluded(const std::string &name, bool directory) const
{
    for (const NamePattern &pattern : patterns_) {
        if (pattern.matches(name, directory)) {
            return true;
        }
    }
    return false;
}
