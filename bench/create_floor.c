/* create_floor LEVEL DIR [THREADS]: the one-thread floor that
 * `molvane-archive create` is measured against. It does create's work and
 * nothing more, on one thread: the walk, each directory's names sorted
 * bytewise as create stores them (a directory's with "/" after it) and each
 * found by fstatat without following a link; then every file opened, read,
 * checksummed (CRC-32) and raw deflated by libdeflate at LEVEL, in create's
 * pieces of 4 MiB, every link's target read. No archive is written. It
 * prints the seconds the walk took, the seconds the rest took, the files,
 * the bytes read and the bytes deflated.
 *
 * With THREADS, the rest runs on that many threads of the one process once
 * the walk is done, each taking the next file, or piece of a big one, as it
 * is free: what the machine gives that work spread over its threads, with
 * no walk beside it, nothing handed between threads and nothing written. */
#include <dirent.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <limits.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define PIECE_SIZE ((size_t)4 << 20)

struct entry {
    char *path; /* relative to DIR; a directory's ends in "/" */
    off_t size;
    mode_t mode;
};

static struct entry *entries;
static size_t entry_count;
static size_t entry_room;

static void fail(const char *what, const char *name)
{
    fprintf(stderr, "create_floor: %s %s\n", what, name);
    exit(1);
}

static void add(char *path, const struct stat *status)
{
    if (entry_count == entry_room) {
        entry_room = entry_room == 0 ? 4096 : entry_room * 2;
        struct entry *more = realloc(entries, entry_room * sizeof *entries);
        if (more == NULL) {
            fail("out of memory at", path);
        }
        entries = more;
    }
    entries[entry_count].path = path;
    entries[entry_count].size = status->st_size;
    entries[entry_count].mode = status->st_mode;
    ++entry_count;
}

static int by_name(const void *a, const void *b)
{
    return strcmp(*(char *const *)a, *(char *const *)b);
}

/* The directory open at `fd`, named `prefix` (empty or ending in "/"). */
static void walk(int fd, const char *prefix)
{
    DIR *directory = fdopendir(fd);
    if (directory == NULL) {
        fail("cannot read", prefix);
    }
    char **names = NULL;
    size_t count = 0;
    size_t room = 0;
    const struct dirent *found;
    while ((found = readdir(directory)) != NULL) {
        if (strcmp(found->d_name, ".") == 0 || strcmp(found->d_name, "..") == 0) {
            continue;
        }
        if (count == room) {
            room = room == 0 ? 64 : room * 2;
            char **more = realloc(names, room * sizeof *names);
            if (more == NULL) {
                fail("out of memory in", prefix);
            }
            names = more;
        }
        /* Room for the "/" of a directory. */
        size_t length = strlen(found->d_name);
        names[count] = malloc(length + 2);
        if (names[count] == NULL) {
            fail("out of memory in", prefix);
        }
        memcpy(names[count], found->d_name, length + 1);
        /* The kind from the directory itself; where it does not say, from
         * a stat of its own. */
        struct stat status;
        int is_directory = found->d_type == DT_DIR;
        if (found->d_type == DT_UNKNOWN) {
            if (fstatat(dirfd(directory), names[count], &status, AT_SYMLINK_NOFOLLOW) != 0) {
                fail("cannot stat", names[count]);
            }
            is_directory = S_ISDIR(status.st_mode);
        }
        if (is_directory) {
            strcat(names[count], "/");
        }
        ++count;
    }
    if (count > 1) {
        qsort(names, count, sizeof *names, by_name);
    }
    for (size_t index = 0; index < count; ++index) {
        char *path = malloc(strlen(prefix) + strlen(names[index]) + 1);
        if (path == NULL) {
            fail("out of memory in", prefix);
        }
        strcpy(path, prefix);
        strcat(path, names[index]);
        size_t length = strlen(names[index]);
        int is_directory = names[index][length - 1] == '/';
        if (is_directory) {
            names[index][length - 1] = '\0';
        }
        struct stat status;
        if (fstatat(dirfd(directory), names[index], &status, AT_SYMLINK_NOFOLLOW) != 0) {
            fail("cannot stat", path);
        }
        add(path, &status);
        if (is_directory) {
            int inner = openat(dirfd(directory), names[index], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner < 0) {
                fail("cannot open", path);
            }
            walk(inner, path);
        }
        free(names[index]);
    }
    free(names);
    closedir(directory);
}

static double now(void)
{
    struct timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    return (double)at.tv_sec + (double)at.tv_nsec / 1e9;
}

/* What one thread does of the rest: files, taken one at a time. */
struct share {
    uint64_t files;
    uint64_t read_bytes;
    uint64_t deflated;
    uint32_t crc;
    int level;
};

/* A file, or with threads a piece of one, to be read: pieces [first, end). */
struct task {
    size_t entry;
    off_t first;
    off_t end;
};

static struct task *tasks;
static size_t task_count;
static atomic_size_t next_task;

/* One task a file; with threads, one a piece of a file, so that a big
 * file's pieces are spread as create spreads them. */
static void make_tasks(int by_piece)
{
    size_t room = entry_count + 1;
    for (size_t index = 0; by_piece && index < entry_count; ++index) {
        room += (size_t)(entries[index].size / (off_t)PIECE_SIZE);
    }
    tasks = calloc(room, sizeof *tasks);
    if (tasks == NULL) {
        fail("out of memory for", "the tasks");
    }
    for (size_t index = 0; index < entry_count; ++index) {
        off_t pieces = (entries[index].size + (off_t)PIECE_SIZE - 1) / (off_t)PIECE_SIZE;
        pieces = pieces > 0 ? pieces : 1; /* an empty file is opened all the same */
        for (off_t piece = 0; piece < (by_piece ? pieces : 1); ++piece) {
            tasks[task_count].entry = index;
            tasks[task_count].first = piece;
            tasks[task_count].end = by_piece ? piece + 1 : pieces;
            ++task_count;
        }
    }
}

static void *work(void *argument)
{
    struct share *share = argument;
    struct libdeflate_compressor *compressor = libdeflate_alloc_compressor(share->level == 0 ? 1 : share->level);
    if (compressor == NULL) {
        fail("out of memory for", "the compressor");
    }
    const size_t bound = libdeflate_deflate_compress_bound(compressor, PIECE_SIZE);
    unsigned char *input = malloc(PIECE_SIZE);
    unsigned char *output = malloc(bound);
    if (input == NULL || output == NULL) {
        fail("out of memory for", "the buffers");
    }
    for (size_t index; (index = atomic_fetch_add(&next_task, 1)) < task_count;) {
        const struct task *task = &tasks[index];
        const struct entry *entry = &entries[task->entry];
        if (S_ISLNK(entry->mode)) {
            char target[PATH_MAX];
            const ssize_t length = readlink(entry->path, target, sizeof target);
            if (length < 0) {
                fail("cannot read the link", entry->path);
            }
            share->crc ^= libdeflate_crc32(0, target, (size_t)length);
            continue;
        }
        if (!S_ISREG(entry->mode)) {
            continue;
        }
        int fd = open(entry->path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            fail("cannot open", entry->path);
        }
        for (off_t offset = task->first * (off_t)PIECE_SIZE;
             offset < task->end * (off_t)PIECE_SIZE && offset < entry->size; offset += (off_t)PIECE_SIZE) {
            size_t length = entry->size - offset < (off_t)PIECE_SIZE ? (size_t)(entry->size - offset) : PIECE_SIZE;
            size_t got = 0;
            while (got < length) {
                const ssize_t part = pread(fd, input + got, length - got, offset + (off_t)got);
                if (part <= 0) {
                    fail("cannot read", entry->path);
                }
                got += (size_t)part;
            }
            share->crc ^= libdeflate_crc32(0, input, length);
            if (share->level > 0) {
                share->deflated += libdeflate_deflate_compress(compressor, input, length, output, bound);
            }
            share->read_bytes += length;
        }
        close(fd);
        share->files += task->first == 0 ? 1 : 0;
    }
    free(output);
    free(input);
    libdeflate_free_compressor(compressor);
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: create_floor LEVEL DIR [THREADS]\n");
        return 2;
    }
    const int level = (int)strtol(argv[1], NULL, 10);
    const double started = now();
    int root = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0 || chdir(argv[2]) != 0) {
        fail("cannot open", argv[2]);
    }
    walk(root, "");
    const double walked = now();

    const long threads = argc == 4 ? strtol(argv[3], NULL, 10) : 1;
    if (threads < 1 || threads > 1024) {
        fail("not a number of threads:", argv[3]);
    }
    make_tasks(threads > 1);
    struct share shares[1024];
    pthread_t running[1024];
    for (long thread = 0; thread < threads; ++thread) {
        memset(&shares[thread], 0, sizeof shares[thread]);
        shares[thread].level = level;
        if (thread > 0 && pthread_create(&running[thread], NULL, work, &shares[thread]) != 0) {
            fail("cannot start", "a thread");
        }
    }
    work(&shares[0]);
    uint64_t files = shares[0].files;
    uint64_t read_bytes = shares[0].read_bytes;
    uint64_t deflated = shares[0].deflated;
    uint32_t crc = shares[0].crc;
    for (long thread = 1; thread < threads; ++thread) {
        pthread_join(running[thread], NULL);
        files += shares[thread].files;
        read_bytes += shares[thread].read_bytes;
        deflated += shares[thread].deflated;
        crc ^= shares[thread].crc;
    }
    const double finished = now();
    printf("walk %.6f work %.6f files %llu read %llu deflated %llu crc %08x\n", walked - started, finished - walked,
           (unsigned long long)files, (unsigned long long)read_bytes, (unsigned long long)deflated, (unsigned)crc);
    return 0;
}
