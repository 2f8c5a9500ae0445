/* peak_memory REPORT PROGRAM [ARGS...]: runs PROGRAM and writes to REPORT
 * its peak resident set in KiB and its user and system CPU seconds, as
 * wait4 reports them: "KIB USER SYSTEM". A process's peak counts the pages
 * of the one it was forked from, up to its exec; forked from this small
 * program, PROGRAM is charged its own pages and not those of the
 * benchmark's interpreter. Exits with PROGRAM's status (128 + N where
 * signal N ended it). */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3) {
        fputs("usage: peak_memory REPORT PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    pid_t child = fork();
    if (child < 0) {
        perror("peak_memory: fork");
        return 2;
    }
    if (child == 0) {
        execvp(argv[2], argv + 2);
        perror(argv[2]);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(child, &status, 0, &usage) != child) {
        perror("peak_memory: wait4");
        return 2;
    }
    FILE *report = fopen(argv[1], "w");
    if (report == NULL ||
        fprintf(report, "%ld %ld.%06ld %ld.%06ld\n", usage.ru_maxrss, (long)usage.ru_utime.tv_sec,
                (long)usage.ru_utime.tv_usec, (long)usage.ru_stime.tv_sec, (long)usage.ru_stime.tv_usec) < 0 ||
        fclose(report) != 0) {
        perror(argv[1]);
        return 2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
