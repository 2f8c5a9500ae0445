// molvane ARCHIVE [ARGS...]: replaces itself with <runtime home>/bin/orvik,
// handing it "-vesk", the resolved archive path and ARGS unchanged. The
// runtime home is two levels above the runner's own resolved path.
#include "molvane.h"

#include "check_archive.h"
#include "locate_runtime.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// execv takes char *const[]; a writable copy spares a cast of the literal.
char runtime_option[] = "-vesk";

// Levels between the runner's file and the runtime home: <home>/lib/molvane.
constexpr int runner_depth = 2;

}  // namespace

void error_exit(int code, const char *message)
{
    errno = code;
    perror(message);
    exit(1);
}

int main(int argc, char **argv)
{
    if (argc < 1 || argv == nullptr) {
        error_exit(ENOEXEC, "missing args");
    }

    char runtime_path[runtime_path_size];
    const int locate_error = locate_runtime(argv[0], runtime_path, runner_depth);
    if (locate_error != 0) {
        error_exit(locate_error, "can't locate orvik");
    }

    if (!launch_vector_fits(argc)) {
        error_exit(ENOEXEC, "incorrect number of arguments");
    }
    auto **launch = static_cast<char **>(malloc(static_cast<size_t>(launch_vector_bytes(argc))));
    if (launch == nullptr) {
        error_exit(errno, "memory allocation failed");
    }
    launch[0] = runtime_path;
    launch[1] = runtime_option;

    char archive_path[PATH_MAX];
    if (argc == 1) {
        launch[2] = nullptr;
    } else {
        if (realpath(argv[1], archive_path) == nullptr) {
            error_exit(errno, "invalid path");
        }
        const char *rejection = check_archive(archive_path);
        if (rejection != nullptr) {
            error_exit(errno, rejection);
        }
        launch[2] = archive_path;
        for (int arg = 2; arg < argc; ++arg) {
            launch[arg + 1] = argv[arg];
        }
        launch[argc + 1] = nullptr;
    }

    execv(runtime_path, launch);
    const int exec_error = errno;
    free(launch);
    error_exit(exec_error, "molvane failed");
}
