#!/bin/sh
# check_hardening.sh [--libc-only | --static] BINARY...
# Fails unless each binary is PIE, has full RELRO (GNU_RELRO and BIND_NOW),
# a non-executable stack and the stack protector or fortified calls; with
# --libc-only, also unless libc.so.6 is the only library it needs; with
# --static, unless it needs no library at all and has no interpreter (a
# static PIE, whose calls are found in its own symbol table).
set -u
libc_only=0
static=0
case "${1:-}" in
    --libc-only) libc_only=1; shift ;;
    --static) static=1; shift ;;
esac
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
    echo "$symbols" | grep -Eq '__stack_chk_fail|__[a-z_]+_chk@' || fail "$binary" "neither stack protector nor fortified calls"
    if [ "$static" -eq 1 ]; then
        echo "$dynamic" | grep -q '(NEEDED)' && fail "$binary" "needs shared libraries; a static PIE needs none"
        echo "$segments" | grep -q 'INTERP' && fail "$binary" "has an interpreter; a static PIE has none"
    fi
    if [ "$libc_only" -eq 1 ]; then
        needed=$(echo "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
        [ "$needed" = "libc.so.6 " ] || fail "$binary" "needs $needed; only libc.so.6 is allowed"
    fi
done
[ "$failures" -eq 0 ] && echo "hardened: $*"
exit "$failures"
