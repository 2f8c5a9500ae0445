// A runtime launcher for the process tests: records what it was started with
// into files beside itself (its argv[0] plus ".args", ".env", ".cwd", ".fds"),
// as NUL-terminated records, and exits with status 7.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <unistd.h>

namespace {

void write_records(const std::string &path, const std::string &records)
{
    std::FILE *file = std::fopen(path.c_str(), "wbe");
    if (file == nullptr) {
        std::perror(path.c_str());
        std::exit(99);
    }
    std::fwrite(records.data(), 1, records.size(), file);
    std::fclose(file);
}

std::string nul_records(char *const *strings, int count)
{
    std::string records;
    for (int i = 0; i < count; ++i) {
        records += strings[i];
        records += '\0';
    }
    return records;
}

// Each open descriptor but the listing's own, as "fd", then its target.
std::string open_descriptors()
{
    std::string records;
    DIR *listing = opendir("/proc/self/fd");
    for (dirent *entry = readdir(listing); entry != nullptr; entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || std::strtol(name.c_str(), nullptr, 10) == dirfd(listing)) {
            continue;
        }
        char target[PATH_MAX] = {};
        const ssize_t length = readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
        records += name + '\0' + std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0U) + '\0';
    }
    closedir(listing);
    return records;
}

}  // namespace

int main(int argc, char **argv, char **envp)
{
    // Taken before any file of this program's own is opened.
    const std::string descriptors = open_descriptors();
    const std::string base = argc > 0 ? argv[0] : "orvik-started-without-argv0";
    int env_count = 0;
    while (envp[env_count] != nullptr) {
        ++env_count;
    }
    char cwd[PATH_MAX] = {};
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        return 98;
    }
    write_records(base + ".args", nul_records(argv, argc));
    write_records(base + ".env", nul_records(envp, env_count));
    write_records(base + ".cwd", std::string(cwd) + '\0');
    write_records(base + ".fds", descriptors);
    return 7;
}
