/* The limit below every C library: a runner with its own entry point and raw
 * system calls, nothing else. It finds itself through /proc/self/exe, strips
 * two components and appends /bin/orvik, reads the archive's first bytes in
 * one read, checks the signature and execs the launcher with "-vesk", the
 * archive (as given, unresolved) and the other arguments. No messages: any
 * failure exits 1. Built with -nostdlib and without the stack protector,
 * whose canary lives in the thread pointer that no C library set up here. */
#include <asm/unistd.h>
#include <fcntl.h>

#define READ_SIZE 0xFFFF
#define PATH_SIZE 4096

static long syscall3(long number, long a, long b, long c)
{
    long result;
    __asm__ volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
    return result;
}

static void leave(int status)
{
    syscall3(__NR_exit_group, status, 0, 0);
    __builtin_unreachable();
}

static char option[] = "-vesk";
static const char suffix[] = "/bin/orvik";

/* Called from _start with the initial stack: argc, argv..., 0, envp..., 0. */
__attribute__((used)) void start_runner(long *stack)
{
    const long argc = stack[0];
    char **argv = (char **)(stack + 1);
    char **envp = argv + argc + 1;
    static char runtime[PATH_SIZE + sizeof suffix];
    static unsigned char head[READ_SIZE];
    if (argc < 2) {
        leave(1);
    }
    long length = syscall3(__NR_readlink, (long)"/proc/self/exe", (long)runtime, PATH_SIZE);
    if (length <= 0 || length >= PATH_SIZE) {
        leave(1);
    }
    for (int level = 0; level < 2; ++level) {
        do {
            --length;
        } while (length > 0 && runtime[length] != '/');
    }
    for (unsigned i = 0; i < sizeof suffix; ++i) {
        runtime[length + i] = suffix[i];
    }
    const long fd = syscall3(__NR_open, (long)argv[1], O_RDONLY, 0);
    if (fd < 0) {
        leave(1);
    }
    const long count = syscall3(__NR_read, fd, (long)head, READ_SIZE);
    syscall3(__NR_close, fd, 0, 0);
    if (count < 35 || head[0] != 'P' || head[1] != 'K' || head[2] != 3 || head[3] != 4) {
        leave(1);
    }
    char *launch[argc + 2];
    launch[0] = runtime;
    launch[1] = option;
    for (long arg = 1; arg < argc; ++arg) {
        launch[arg + 1] = argv[arg];
    }
    launch[argc + 1] = 0;
    syscall3(__NR_execve, (long)runtime, (long)launch, (long)envp);
    leave(1);
}

__asm__(".globl _start\n"
        "_start:\n"
        "    endbr64\n"
        "    xor %ebp, %ebp\n"
        "    mov %rsp, %rdi\n"
        "    and $-16, %rsp\n"
        "    call start_runner\n"
        "    hlt\n");
