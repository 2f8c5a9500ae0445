#!/bin/sh
# emulate.sh COMMAND...: runs COMMAND, and every program it starts, with
# aarch64 programs run by qemu-aarch64-static. The emulator is registered in
# a private binfmt_misc instance of a new user and mount namespace (Linux 6.7
# and later), never in the host's. Inside it, root maps to the caller and,
# where the caller is root, the other users (nobody among them) to
# themselves. Flags: F opens the emulator now, so that it works in a chroot
# too; O, C and P keep the program's own view (argv[0] included, which the
# runner needs). Exit 77 (skipped) where the kernel offers no such instance.
set -u
if [ -n "${MOLVANE_EMULATED:-}" ]; then
    exec "$@"
fi
qemu=$(command -v qemu-aarch64-static) || { echo "SKIP: no qemu-aarch64-static (Debian's qemu-user-static)"; exit 77; }
# The ELF header of an aarch64 executable, and which of its bytes count.
magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
MOLVANE_QEMU_BINFMT=":molvane-aarch64:M::$magic:$mask:$qemu:FOCP"
export MOLVANE_QEMU_BINFMT
inside='
    read -r ready <"$0" || exit 1
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || exit 78
    printf "%s" "$MOLVANE_QEMU_BINFMT" >/proc/sys/fs/binfmt_misc/register || exit 78
    shift
    MOLVANE_EMULATED=1 exec "$@"'
if [ "$(id -u)" -eq 0 ]; then
    # Root writes the wider map itself, once the namespace exists.
    fifo=$(mktemp -u)
    mkfifo "$fifo"
    unshare --user --mount sh -c "$inside" "$fifo" emulate "$@" &
    child=$!
    own=$(readlink /proc/self/ns/user)
    while [ "$(readlink "/proc/$child/ns/user" 2>/dev/null || echo "$own")" = "$own" ]; do
        kill -0 "$child" 2>/dev/null || break
        sleep 0.01
    done
    echo "0 0 65536" >"/proc/$child/uid_map" && echo "0 0 65536" >"/proc/$child/gid_map"
    echo ready >"$fifo"
    wait "$child"
    status=$?
    rm -f "$fifo"
else
    echo ready | unshare --user --map-root-user --mount sh -c "$inside" /dev/stdin emulate "$@"
    status=$?
fi
if [ "$status" -eq 78 ]; then
    echo "SKIP: no private binfmt_misc instance here (Linux 6.7 or later is needed)"
    exit 77
fi
exit "$status"
