#!/bin/sh
# check_hardening.sh [--needed "LIB..."] [--static] [--musl] BINARY...
# Fails unless each binary is PIE, has full RELRO (GNU_RELRO and BIND_NOW),
# a non-executable stack and the stack protector or fortified calls; with
# --needed, also unless the libraries it needs are exactly LIB...; with
# --static, unless it needs no library at all and has no interpreter (a
# static PIE, whose calls are found in its own symbol table); with --musl,
# unless it has the stack protector itself, since musl has no
# _FORTIFY_SOURCE (which is said, not passed over). The branch protection
# that the program carries (x86: IBT and SHSTK; aarch64: BTI and PAC) is
# reported: the linker keeps it only where every object, the C library's
# start files among them, has it; 32-bit Arm, POWER and IBM Z have none
# that GCC offers, which is said too. A 32-bit program against glibc fails
# unless it calls the large-file entries only (open64, pread64 and the
# like): built without _FILE_OFFSET_BITS=64, it cannot open a file past
# 2 GiB.
set -u
needed_allowed=""
static=0
musl=0
while [ $# -gt 0 ]; do
    case "$1" in
        --needed) needed_allowed=$2; shift 2 ;;
        --static) static=1; shift ;;
        --musl) musl=1; shift ;;
        *) break ;;
    esac
done
# The calls that glibc also offers with 64-bit offsets, under their 32-bit names.
narrow_offset_calls='(open|openat|creat|fopen|freopen|pread|pwrite|preadv|pwritev|lseek|fseeko|ftello|truncate|ftruncate|stat|fstat|lstat|fstatat|statfs|fstatfs|mmap|posix_fallocate|fallocate|readdir|scandir|getrlimit|setrlimit|sendfile|lockf)'
failures=0
fail() {
    echo "$1: $2"
    failures=$((failures + 1))
}
for binary in "$@"; do
    header=$(readelf -hW "$binary") || { fail "$binary" "not readable by readelf"; continue; }
    dynamic=$(readelf -dW "$binary")
    segments=$(readelf -lW "$binary")
    if [ "$static" -eq 1 ]; then
        symbols=$(readelf --syms -W "$binary")
    else
        symbols=$(readelf --dyn-syms -W "$binary")
    fi

    echo "$header" | grep -q 'Type: *DYN' && echo "$dynamic" | grep -q 'FLAGS_1.*PIE' ||
        fail "$binary" "not a position-independent executable"
    echo "$segments" | grep -q 'GNU_RELRO' || fail "$binary" "no GNU_RELRO segment"
    echo "$dynamic" | grep -Eq '\(FLAGS\).*BIND_NOW|FLAGS_1.*NOW' || fail "$binary" "not bound at load (BIND_NOW)"
    stack=$(echo "$segments" | grep 'GNU_STACK')
    [ -n "$stack" ] || fail "$binary" "no GNU_STACK segment, so the stack is executable"
    echo "$stack" | grep -q 'RWE' && fail "$binary" "executable stack"
    if [ "$musl" -eq 1 ]; then
        echo "$symbols" | grep -q '__stack_chk_fail' || fail "$binary" "no stack protector"
        echo "$binary: stack protector; no fortified calls, as musl has no _FORTIFY_SOURCE"
    else
        echo "$symbols" | grep -Eq '__stack_chk_fail|__[a-z_]+_chk@' ||
            fail "$binary" "neither stack protector nor fortified calls"
    fi
    if [ "$static" -eq 1 ]; then
        echo "$dynamic" | grep -q '(NEEDED)' && fail "$binary" "needs shared libraries; a static PIE needs none"
        echo "$segments" | grep -q 'INTERP' && fail "$binary" "has an interpreter; a static PIE has none"
    fi
    if [ -n "$needed_allowed" ]; then
        needed=$(echo "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
        allowed=$(printf '%s\n' $needed_allowed | sort | tr '\n' ' ')
        [ "$needed" = "$allowed" ] || fail "$binary" "needs $needed; only $allowed is allowed"
    fi
    if echo "$header" | grep -q 'Class: *ELF32' && [ "$musl" -eq 0 ]; then
        narrow=$(echo "$symbols" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }' |
            grep -Ex "$narrow_offset_calls" | sort -u | tr '\n' ' ')
        if [ -n "$narrow" ]; then
            fail "$binary" "calls with 32-bit file offsets: ${narrow}(no _FILE_OFFSET_BITS=64)"
        else
            echo "$binary: 32-bit, with 64-bit file offsets"
        fi
    fi
    machine=$(echo "$header" | sed -n 's/^ *Machine: *//p')
    case "$machine" in
        *X86-64* | *80386* | *AArch64*)
            notes=$(readelf -nW "$binary" 2>/dev/null | sed -n 's/.*\(x86\|AArch64\) feature: *//p' | tr '\n' ' ')
            echo "$binary: branch protection marked: ${notes:-none (not every object, the C library's start files among them, carries it)}" ;;
        *)
            echo "$binary: no branch protection on $machine (GCC offers none there)" ;;
    esac
done
[ "$failures" -eq 0 ] && echo "hardened: $*"
exit "$failures"
