// Runs the fuzz target once over each file named on the command line, or each
// file in a named directory, for builds without libFuzzer: the seed corpus and
// every input a fuzzer run has found then stay regression tests.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

int replay_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    const std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(input.data(), input.size());
    return 0;
}

int replay(const std::string &path, int &count)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        std::perror(path.c_str());
        return 1;
    }
    if (!S_ISDIR(info.st_mode)) {
        ++count;
        return replay_file(path);
    }
    int failures = 0;
    DIR *directory = opendir(path.c_str());
    for (dirent *entry = readdir(directory); entry != nullptr; entry = readdir(directory)) {
        if (entry->d_name[0] != '.') {
            failures += replay(path + "/" + entry->d_name, count);
        }
    }
    closedir(directory);
    return failures;
}

}  // namespace

int main(int argc, char **argv)
{
    int count = 0;
    int failures = 0;
    for (int arg = 1; arg < argc; ++arg) {
        failures += replay(argv[arg], count);
    }
    std::printf("replayed %d inputs\n", count);
    return failures == 0 && count > 0 ? 0 : 1;
}
