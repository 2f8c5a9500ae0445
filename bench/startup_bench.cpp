// startup_bench ROUNDS NAME PROGRAM [ARG...] [:: NAME PROGRAM [ARG...]]...
// Starts each command in turn, round after round, so that every command sees
// the same machine state; prints each one's median, 10th and 90th percentile
// wall-clock time from fork to exit, in microseconds. An argument "@N" stands
// for N generated arguments. Standard output of the commands is discarded.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

struct Command {
    std::string name;
    std::vector<std::string> words;
    std::vector<double> micros;
};

std::vector<Command> parse_commands(int argc, char **argv)
{
    std::vector<Command> commands(1);
    for (int arg = 2; arg < argc; ++arg) {
        const std::string word = argv[arg];
        if (word == "::") {
            commands.emplace_back();
        } else if (commands.back().name.empty()) {
            commands.back().name = word;
        } else if (word.size() > 1 && word[0] == '@') {
            const long count = std::strtol(word.c_str() + 1, nullptr, 10);
            for (long index = 0; index < count; ++index) {
                commands.back().words.push_back("arg" + std::to_string(index));
            }
        } else {
            commands.back().words.push_back(word);
        }
    }
    return commands;
}

double now_micros()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// One start, fork to reaped exit; false when the command failed.
bool time_once(Command &command, std::vector<char *> &argv)
{
    const double start = now_micros();
    const pid_t child = fork();
    if (child == 0) {
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    command.micros.push_back(now_micros() - start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: startup_bench ROUNDS NAME PROGRAM [ARG...] [:: NAME PROGRAM [ARG...]]...\n");
        return 2;
    }
    const long rounds = std::strtol(argv[1], nullptr, 10);
    std::vector<Command> commands = parse_commands(argc, argv);
    std::vector<std::vector<char *>> vectors;
    for (Command &command : commands) {
        std::vector<char *> vector;
        for (std::string &word : command.words) {
            vector.push_back(word.data());
        }
        vector.push_back(nullptr);
        vectors.push_back(vector);
    }
    for (long round = 0; round < rounds; ++round) {
        for (std::size_t index = 0; index < commands.size(); ++index) {
            if (!time_once(commands[index], vectors[index])) {
                std::fprintf(stderr, "%s failed\n", commands[index].name.c_str());
                return 1;
            }
        }
    }
    for (const Command &command : commands) {
        std::printf("%s %.1f %.1f %.1f\n", command.name.c_str(), percentile(command.micros, 0.5),
                    percentile(command.micros, 0.1), percentile(command.micros, 0.9));
    }
    return 0;
}
