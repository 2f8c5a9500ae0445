#!/bin/sh
# emulate.sh [--sysroot DIR] ARCH COMMAND...: runs COMMAND, and every program
# it starts, with ARCH's programs run by qemu-ARCH-static (ARCH as qemu names
# it: aarch64, arm, ppc64le, s390x, riscv64), or, for i386, by the kernel
# itself. The emulator is registered, with the ELF magic and mask of
# qemu-user-static's own binfmt file, in a private binfmt_misc instance of a
# new user and mount namespace (Linux 6.7 and later), never in the host's. Inside it, root maps
# to the caller and, where the caller is root, the other users (nobody among
# them) to themselves. Flags: F opens the emulator now, so that it works in a
# chroot too; O, C and P keep the program's own view (argv[0] included,
# which the runner needs). With --sysroot (cmake/make_sysroot.sh) the
# namespace lays DIR's libraries over /usr/lib, where the target's loader
# and every program copying them into a private root find them, its
# ld.so.conf.d over /etc's, and its package records over dpkg's, where
# dpkg-shlibdeps finds the libraries and whose they are.
# Exit 77 (skipped) where the kernel offers no such instance, or
# cannot run i386 programs.
set -u
sysroot=""
if [ "${1:-}" = "--sysroot" ]; then
    sysroot=$2
    shift 2
fi
arch=${1:?usage: emulate.sh [--sysroot DIR] ARCH COMMAND...}
shift
if [ -n "${MOLVANE_EMULATED:-}" ]; then
    exec "$@"
fi
if [ "$arch" = i386 ]; then
    # An x86-64 kernel runs i386 programs where it has IA-32 emulation; the
    # i386 loader is the smallest i386 program at hand.
    /lib/ld-linux.so.2 --help >/dev/null 2>&1 ||
        { echo "SKIP: this kernel does not run i386 programs (or libc6:i386 is missing)"; exit 77; }
    MOLVANE_EMULATED=1 exec "$@"
fi
qemu=$(command -v "qemu-$arch-static") || { echo "SKIP: no qemu-$arch-static (Debian's qemu-user-static)"; exit 77; }
# The ELF magic and mask from qemu-user-static's binfmt file: binfmt-support's
# (Debian 12) or systemd's binfmt.d line (Debian 13).
binfmt=/usr/share/binfmts/qemu-$arch
binfmt_d=/usr/lib/binfmt.d/qemu-$arch.conf
if [ -r "$binfmt" ]; then
    magic=$(sed -n 's/^magic //p' "$binfmt")
    mask=$(sed -n 's/^mask //p' "$binfmt")
elif [ -r "$binfmt_d" ]; then
    magic=$(grep -v '^#' "$binfmt_d" | cut -d: -f5)
    mask=$(grep -v '^#' "$binfmt_d" | cut -d: -f6)
else
    echo "SKIP: no $binfmt or $binfmt_d (Debian's qemu-user-static)"
    exit 77
fi
MOLVANE_QEMU_BINFMT=":molvane-$arch:M::$magic:$mask:$qemu:FOCP"
export MOLVANE_QEMU_BINFMT
MOLVANE_SYSROOT=""
MOLVANE_DPKG_LAYER=""
if [ -n "$sysroot" ]; then
    MOLVANE_SYSROOT=$(cd "$sysroot" && pwd)
    # dpkg's status file, the host's packages and the sysroot's together.
    MOLVANE_DPKG_LAYER=$(mktemp -d)
    trap 'rm -rf "$MOLVANE_DPKG_LAYER"' EXIT
    { cat /var/lib/dpkg/status; echo; cat "$MOLVANE_SYSROOT/.dpkg/status"; } >"$MOLVANE_DPKG_LAYER/status"
fi
export MOLVANE_SYSROOT MOLVANE_DPKG_LAYER
inside='
    read -r ready <"$0" || exit 1
    if [ -n "$MOLVANE_SYSROOT" ]; then
        mount -t overlay overlay -o "lowerdir=/usr/lib:$MOLVANE_SYSROOT/usr/lib:$MOLVANE_SYSROOT/lib" /usr/lib &&
            mount -t overlay overlay -o "lowerdir=/etc:$MOLVANE_SYSROOT/etc" /etc &&
            mount -t overlay overlay -o "lowerdir=$MOLVANE_DPKG_LAYER:/var/lib/dpkg:$MOLVANE_SYSROOT/.dpkg" /var/lib/dpkg ||
            { echo "cannot lay $MOLVANE_SYSROOT over /usr/lib, /etc and /var/lib/dpkg (overlayfs in a user namespace needs Linux 5.11 or later)"; exit 1; }
    fi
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
