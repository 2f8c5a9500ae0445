// launcher [ARGS...]: loads libtamrel.so from the directory of its own
// executable and hands it the argument vector through start_launcher.
// Exits 0 when start_launcher returned true, 1 otherwise.
#include <climits>
#include <clocale>
#include <cstdio>
#include <dlfcn.h>
#include <libgen.h>
#include <string>
#include <unistd.h>

namespace {

using StartEntry = bool (*)(int, char **);
using StopEntry = void (*)();

constexpr char library_file[] = "/libtamrel.so";

// What is reported when the own directory is unknown. Nothing is loaded then:
// a relative library path would name whatever lies in the working directory.
constexpr char unknown_directory_library[] = "./libtamrel.so";

}  // namespace

// The path of this executable as the kernel has it, or an empty string when
// it cannot be read. A link that fills the whole buffer may have been cut,
// and a cut path names another directory, so it counts as unreadable too.
std::string GetProgramPath()
{
    std::string path;
    char buffer[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
        return path;
    }
    buffer[length] = '\0';
    path = buffer;
    return path;
}

int main(int argc, char **argv)
{
    int status = 1;
    std::setlocale(LC_ALL, "en_US.utf8");

    void *library = nullptr;
    {
        std::string own_path = GetProgramPath();
        if (own_path.empty()) {
            std::printf("%s not found.\n", unknown_directory_library);
            return status;
        }
        const std::string library_path = std::string(dirname(own_path.data())) + library_file;
        library = dlopen(library_path.c_str(), RTLD_LAZY);
        if (library == nullptr) {
            std::printf("%s not found.\n", library_path.c_str());
        }
    }  // Both paths are released here, before any entry of the library runs.
    if (library == nullptr) {
        return status;
    }

    const auto start = reinterpret_cast<StartEntry>(dlsym(library, "start_launcher"));
    const auto stop = reinterpret_cast<StopEntry>(dlsym(library, "stop_launcher"));
    if (start != nullptr && start(argc, argv)) {
        status = 0;
        if (stop != nullptr) {
            stop();
        }
    }
    dlclose(library);
    return status;
}
