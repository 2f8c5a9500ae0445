/* The floor that molvane is measured against: the same system calls
 * (realpath of itself and of the archive, one malloc, open, one read, close,
 * execv) and nothing more; no messages, no checks beyond the signature.
 * Like molvane, it ends through exit once the launch vector is allocated. */
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char option[] = "-vesk";

int main(int argc, char **argv)
{
    char runtime[PATH_MAX + 16];
    char archive[PATH_MAX];
    unsigned char head[0xFFFF];
    if (argc < 2 || realpath(argv[0], runtime) == NULL) {
        return 1;
    }
    *strrchr(runtime, '/') = '\0';
    *strrchr(runtime, '/') = '\0';
    strcat(runtime, "/bin/orvik");

    char **launch = malloc(((size_t)argc + 2) * sizeof *launch);
    if (launch == NULL || realpath(argv[1], archive) == NULL) {
        exit(1);
    }
    int fd = open(archive, O_RDONLY);
    if (fd < 0) {
        exit(1);
    }
    ssize_t count = read(fd, head, sizeof head);
    close(fd);
    if (count < 35 || memcmp(head, "PK\3\4", 4) != 0) {
        exit(1);
    }
    launch[0] = runtime;
    launch[1] = option;
    launch[2] = archive;
    for (int arg = 2; arg < argc; ++arg) {
        launch[arg + 1] = argv[arg];
    }
    launch[argc + 1] = NULL;
    execv(runtime, launch);
    exit(1);
}
