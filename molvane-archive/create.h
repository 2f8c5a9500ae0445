// molvane-archive create -o OUTPUT DIR: an application archive of the tree
// under DIR, its bytes set by the tree's names, contents, execute bits and
// link targets, the level and the tool's build alone.
#ifndef MOLVANE_ARCHIVE_CREATE_H
#define MOLVANE_ARCHIVE_CREATE_H

#include <string>

struct CreateOptions {
    std::string output;
    std::string directory;
    int level = 6;
    unsigned jobs = 0;  // 0: one per processor the process may run on
};

// Reads create's operands and options from argv[first] on. Returns empty or
// the usage problem.
std::string parse_create_options(int argc, char **argv, int first, CreateOptions &options);

// Makes the archive, reporting any failure on standard error. Returns the
// exit status.
int run_create(const CreateOptions &options);

// The deflate library the tool was built with, for --version.
const char *deflate_library_version();

#endif
