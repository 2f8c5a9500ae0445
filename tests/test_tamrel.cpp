// Companion library for the launcher's tests, built in variants (see
// CMakeLists.txt). Every call is appended to "calls.log" beside the library:
//   start ARGC / arg HEX (one per argument) / locale NAME / stop
// and, in the probing variants:
//   constructor locale NAME   the locale in force when the library was loaded
//   global ABSENT|PRESENT     whether the global scope shows start_launcher
// The lazy variant's start refers to a function that exists nowhere.
#include "hex.h"

#include <clocale>
#include <cstdio>
#include <dlfcn.h>
#include <stdexcept>
#include <string>

namespace {

std::string log_path()
{
    Dl_info info{};
    dladdr(reinterpret_cast<void *>(&log_path), &info);
    std::string path = info.dli_fname != nullptr ? info.dli_fname : "";
    return path.substr(0, path.rfind('/') + 1) + "calls.log";
}

void record(const std::string &line)
{
    std::FILE *log = std::fopen(log_path().c_str(), "ae");
    if (log != nullptr) {
        std::fprintf(log, "%s\n", line.c_str());
        std::fclose(log);
    }
}

}  // namespace

#ifdef TAMREL_PROBE_CONSTRUCTOR
__attribute__((constructor)) void record_locale_at_load()
{
    record(std::string("constructor locale ") + std::setlocale(LC_ALL, nullptr));
}
#endif

#ifdef TAMREL_PROBE_LAZY
extern "C" void tamrel_function_defined_nowhere();
#endif

#if TAMREL_HAS_START
extern "C" bool start_launcher(int argc, char **argv)
{
    record("start " + std::to_string(argc));
    for (int arg = 0; arg < argc; ++arg) {
        record("arg " + test_support::hex(argv[arg]));
    }
    record(std::string("locale ") + std::setlocale(LC_ALL, nullptr));
#ifdef TAMREL_PROBE_LAZY
    if (argc < 0) {
        tamrel_function_defined_nowhere();
    }
#endif
#ifdef TAMREL_PROBE_GLOBAL
    void *global = dlopen(nullptr, RTLD_NOW);
    record(dlsym(global, "start_launcher") == nullptr ? "global absent" : "global present");
    dlclose(global);
#endif
#if TAMREL_START_THROWS
    throw std::runtime_error("start_launcher failed");
#else
    return TAMREL_START_RESULT;
#endif
}
#endif

#if TAMREL_HAS_STOP
extern "C" void stop_launcher()
{
    record("stop");
}
#endif
