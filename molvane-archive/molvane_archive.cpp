// molvane-archive check FILE...: says of each FILE whether molvane runs it,
// and if not, why, judged by the runner's own check of the same bytes.
// molvane-archive mark [-o OUTPUT] FILE...: adds the marker block to the
// first entry of each ZIP FILE, replacing it (or writing OUTPUT) only by
// renaming a complete, verified and durable copy over it.
// molvane-archive create [OPTIONS] -o OUTPUT SOURCE...: an application
// archive of what the SOURCEs hold (create/create.h).
// Each command's options are read here, and each FILE handled in turn; its
// failure is printed here, once.
#include "base/caught.h"
#include "base/shown_name.h"
#include "check/verdict.h"
#include "create/create.h"
#include "create/deflate_pieces.h"
#include "mark/mark_file.h"
#include "paths/cleanup_signals.h"
#include "zip/zip_records.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef MOLVANE_VERSION
// Stands in when the build passes no MOLVANE_VERSION. Whatever is passed must be a string literal,
// because run_command joins it to its neighbours inside a printf format; a percent sign in it
// would be read as a conversion.
#define MOLVANE_VERSION "unknown"
#endif

namespace {

// Printed whole by --help on standard output and by usage_error on standard error. Nothing ties it
// to the parsers below, so an option added there has to be added here by hand.
constexpr char usage_text[] = "Usage: molvane-archive check FILE...\n"
                              "       molvane-archive mark [-o OUTPUT] FILE...\n"
                              "       molvane-archive create [--level N] [--jobs N] [--exclude PATTERN]...\n"
                              "                              [--files-from FILE [--null]] [--dry-run]\n"
                              "                              -o OUTPUT SOURCE...\n"
                              "       molvane-archive --help | --version\n"
                              "\n"
                              "check  says of each FILE whether molvane runs it, and if not, why.\n"
                              "mark   adds the marker block that molvane looks for to each ZIP FILE, in\n"
                              "       place; with -o, writes the marked copy of one FILE to OUTPUT.\n"
                              "create writes an application archive of every file, directory and link\n"
                              "       the SOURCEs hold to OUTPUT, the same bytes from the same set: a SOURCE\n"
                              "       is a DIR (its contents at the archive's top) or NAME=PATH (PATH\n"
                              "       stored as NAME, a directory's contents under NAME/). --files-from\n"
                              "       reads more SOURCEs from FILE (- for standard input), one a line or,\n"
                              "       with --null, NUL-separated; --exclude leaves out the names a glob\n"
                              "       matches; --dry-run prints the names it would store.\n";

// Keeps a command line or environment that cannot be used apart from status 1, which means that a
// FILE or the archive failed.
constexpr int status_usage = 2;

bool check_file(const std::string &file)
{
    // Starts false, so that a verdict_of that throws before setting it counts as a failure.
    bool passes = false;
    std::string line;
    try {
        line = verdict_of(file, passes);
    } catch (...) {
        line = "not an application archive: cannot check it: " + caught_reason(std::current_exception());
    }
    // A bad verdict is still check's result, so it goes to standard output like a good one; mark
    // prints only failures, and on standard error.
    std::printf("%s: %s\n", shown(file).c_str(), line.c_str());
    return passes;
}

// Returns the exit status so that callers can report and leave in one statement. The problem goes
// through shown because it may quote a raw word of the command line.
int usage_error(const std::string &problem)
{
    std::fprintf(stderr, "molvane-archive: %s\n%s", shown(problem).c_str(), usage_text);
    return status_usage;
}

int run_check(const std::vector<std::string> &files)
{
    bool all_pass = true;
    for (const std::string &file : files) {
        // The call stands left of && so that it runs for each file. With the operands swapped, the
        // first failure would leave the remaining files unchecked.
        all_pass = check_file(file) && all_pass;
    }
    return all_pass ? 0 : 1;
}

// An empty output means marking in place. parse_operands allows an output only with exactly one
// FILE, so this loop cannot write the same OUTPUT twice.
int run_mark(const std::vector<std::string> &files, const std::string &output)
{
    install_cleanup_handlers();
    bool all_marked = true;
    for (const std::string &file : files) {
        std::string reason;
        try {
            // An exception ends only this file's marking: it becomes the reason printed below, and
            // the loop goes on to the next file.
            reason = mark_file(file, output);
        } catch (...) {
            reason = "cannot mark it: " + caught_reason(std::current_exception());
        }
        if (!reason.empty()) {
            std::fprintf(stderr, "molvane-archive: %s: %s\n", shown(file).c_str(), reason.c_str());
            all_marked = false;
        }
    }
    return all_marked ? 0 : 1;
}

// A whole number from the command line, within [lowest, highest].
bool parse_number(const std::string &word, unsigned lowest, unsigned highest, unsigned &value)
{
    // Digits only, since stoul would also accept a sign or leading spaces. At most six of them, so
    // the largest value converted is 999999, which neither throws nor is cut by the cast:
    // "1000000" is refused here, before any conversion.
    if (word.empty() || word.size() > 6 || word.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    // Written before the range test, so a caller may use value only when the result is true.
    value = static_cast<unsigned>(std::stoul(word));
    return value >= lowest && value <= highest;
}

// The time of every entry: SOURCE_DATE_EPOCH's, else 1980-01-01 00:00.
bool entry_time(DosTime &time, std::string &problem)
{
    const char *epoch = std::getenv("SOURCE_DATE_EPOCH");
    std::int64_t seconds = 0;
    // Unset and empty are treated alike: seconds stays 0, which is 1970 and earlier than a DOS
    // time can express, so the 1980 default comes out of dos_time_of.
    if (epoch != nullptr && *epoch != '\0') {
        const std::string digits = epoch;
        if (digits.find_first_not_of("0123456789") != std::string::npos) {
            problem = "SOURCE_DATE_EPOCH is not a whole number of seconds: " + shown(digits);
            return false;
        }
        // stoll throws on a number too large for it. Twelve digits, at most 999999999999, always
        // fit; anything longer is taken as the largest time instead.
        seconds = digits.size() > 12 ? INT64_MAX : std::stoll(digits);
    }
    time = dos_time_of(seconds);
    return true;
}

// One of create's options that takes a value.
std::string read_create_value(const std::string &option, const std::string &value, CreateOptions &options)
{
    unsigned number = 0;
    if (option == "-o") {
        // An empty output can stand for "not given yet" because parse_create_options refuses an
        // empty value before calling this.
        if (!options.output.empty()) {
            return "-o given twice";
        }
        options.output = value;
    } else if (option == "--level") {
        // The limits are spelled out again in the messages here and for --jobs, so they must
        // change together with highest_level and most_jobs. When either option is repeated, the
        // last value wins, while --files-from and --exclude add up.
        if (!parse_number(value, 0, highest_level, number)) {
            return "--level takes a number from 0 to 12, not '" + value + "'";
        }
        options.level = static_cast<int>(number);
    } else if (option == "--jobs") {
        if (!parse_number(value, 1, most_jobs, number)) {
            return "--jobs takes a number from 1 to 1024, not '" + value + "'";
        }
        options.jobs = number;
    } else if (option == "--files-from") {
        options.lists.push_back(value);
    } else if (!options.excludes.add(value)) {
        // This last branch takes whatever option is left as --exclude, relying on the caller to
        // pass only the five it lists. A new option with a value needs its own branch above this
        // one as well as a place in that list.
        return "--exclude takes a pattern, not '" + value + "'";
    }
    return {};
}

// create's options and SOURCEs, from argv[first] on. Returns empty or the
// usage problem.
std::string parse_create_options(int argc, char **argv, int first, CreateOptions &options)
{
    bool options_done = false;
    std::string problem;
    for (int arg = first; problem.empty() && arg < argc; ++arg) {
        const std::string word = argv[arg];
        // A lone "-" and an empty word are not options; they go to read_source, which decides
        // whether they are acceptable.
        if (options_done || word.empty() || word[0] != '-' || word == "-") {
            SourceSpec source;
            problem = read_source(word, source);
            options.sources.push_back(std::move(source));
        } else if (word == "--") {
            options_done = true;
        } else if (word == "--null") {
            options.null_separated = true;
        } else if (word == "--dry-run") {
            options.dry_run = true;
        } else if (word != "-o" && word != "--level" && word != "--jobs" && word != "--files-from" &&
                   word != "--exclude") {
            // Tested before the missing value, so an unknown option at the end of the line is
            // called unexpected rather than said to need a value.
            problem = "unexpected option '" + word + "'";
        } else if (arg + 1 >= argc || argv[arg + 1][0] == '\0') {
            problem = word + " needs a value";
        } else {
            // Stepping arg here consumes the value, so it may itself begin with a dash: "-o -x"
            // names the output "-x".
            problem = read_create_value(word, argv[++arg], options);
        }
    }
    if (!problem.empty()) {
        return problem;
    }
    // These checks wait for the end of the line because options may follow the SOURCEs, as in "dir
    // -o out.zip".
    if (options.output.empty()) {
        return "create needs -o OUTPUT";
    }
    if (options.null_separated && options.lists.empty()) {
        return "--null needs --files-from";
    }
    return options.sources.empty() && options.lists.empty() ? "no SOURCE given" : std::string();
}

// Reads the entries' time, and makes the archive.
int run_create(CreateOptions &options)
{
    std::string problem;
    if (!entry_time(options.time, problem)) {
        std::fprintf(stderr, "molvane-archive: %s\n", problem.c_str());
        // The status is that of a usage error, but the usage text is left out, since the fault
        // lies in the environment and not in the arguments.
        return status_usage;
    }
    // An exception from here is not caught in this function; it reaches main, which also ends with
    // status 1.
    const std::string reason = create_archive(options);
    if (!reason.empty()) {
        std::fprintf(stderr, "molvane-archive: %s\n", reason.c_str());
        return 1;
    }
    return 0;
}

// The command's operands: FILEs, and for mark an -o OUTPUT before them. A
// "--" ends the options. Returns empty or the problem.
std::string parse_operands(int argc, char **argv, bool accepts_output, std::vector<std::string> &files,
                           std::string &output)
{
    bool options_done = false;
    // Starts past the program's name and the command. The loop accepts -o between or after the
    // FILEs too, until a "--" is seen.
    for (int arg = 2; arg < argc; ++arg) {
        const std::string word = argv[arg];
        if (options_done || word.empty() || word[0] != '-' || word == "-") {
            files.push_back(word);
        } else if (word == "--") {
            options_done = true;
        } else if (word == "-o" && accepts_output) {
            // For check accepts_output is false, so -o falls through to the unexpected option
            // below.
            if (!output.empty()) {
                return "-o given twice";
            }
            if (arg + 1 >= argc || argv[arg + 1][0] == '\0') {
                return "-o needs an OUTPUT";
            }
            output = argv[++arg];
        } else {
            return "unexpected option '" + word + "'";
        }
    }
    if (files.empty()) {
        return "no FILE given";
    }
    if (!output.empty() && files.size() != 1) {
        return "-o takes exactly one FILE";
    }
    return {};
}

int run_command(int argc, char **argv)
{
    // A missing command and an empty one both become "", reported below as no command given.
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "--help") {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (command == "--version") {
        std::printf("molvane-archive " MOLVANE_VERSION "\nlibdeflate %s\n", deflate_library_version());
        return 0;
    }
    // Handled ahead of the others because create has its own parser; check and mark share
    // parse_operands.
    if (command == "create") {
        CreateOptions options;
        const std::string problem = parse_create_options(argc, argv, 2, options);
        return problem.empty() ? run_create(options) : usage_error(problem);
    }
    if (command != "check" && command != "mark") {
        return usage_error(command.empty() ? "no command given" : "unknown command '" + command + "'");
    }
    std::vector<std::string> files;
    std::string output;
    const std::string problem = parse_operands(argc, argv, command == "mark", files, output);
    if (!problem.empty()) {
        return usage_error(problem);
    }
    return command == "check" ? run_check(files) : run_mark(files, output);
}

}  // namespace

int main(int argc, char **argv)
{
    // Each file's own failures are caught where it is handled; this is for
    // what the command line itself may raise.
    try {
        return run_command(argc, argv);
    } catch (...) {
        std::fprintf(stderr, "molvane-archive: %s\n", caught_reason(std::current_exception()).c_str());
        return 1;
    }
}
