#!/bin/sh
# check_hardening.sh [--needed "LIB..."] [--static] [--musl] BINARY...
# Fails unless each binary is PIE, has full RELRO (GNU_RELRO and BIND_NOW),
# a non-executable stack and the stack protector or fortified calls; with
# --needed, also unless the libraries it needs are exactly LIB...; with
# --static, unless it needs no library at all and has no interpreter (a
# static PIE, whose calls are found in its own symbol table); with --musl,
# unless it has the stack protector itself, since musl has no
# _FORTIFY_SOURCE (which is said, not passed over). The branch protection
# that the program carries (x86-64: IBT and SHSTK; aarch64: BTI and PAC) is
# reported: the linker keeps it only where every object, the C library's
# start files among them, has it.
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
    notes=$(readelf -nW "$binary" 2>/dev/null | sed -n 's/.*\(x86\|AArch64\) feature: *//p' | tr '\n' ' ')
    echo "$binary: branch protection marked: ${notes:-none (not every object, the C library's start files among them, carries it)}"
done
[ "$failures" -eq 0 ] && echo "hardened: $*"
exit "$failures"
