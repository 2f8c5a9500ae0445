#!/bin/sh
# launcher_root_test.sh LAUNCHER LIBTAMREL
# A launcher in the root directory looks for "//libtamrel.so". The root is
# that of a private file system tree (chroot in a new user, mount and PID
# namespace), holding the launcher, the libraries it needs and /proc, so that
# the machine's own root is not touched. Exit 77 (skipped) where no such
# namespace can be made.
set -u
launcher=$1 library=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root="$tmp/root"
mkdir -p "$root/proc"
cp "$launcher" "$root/launcher"
# The dynamic loader and every library the launcher needs, at their paths.
for needed in $(ldd "$launcher" | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$needed")"
    cp -L "$needed" "$root$needed"
done

cat >"$tmp/inside.sh" <<'INSIDE'
mount -t proc proc "$1/proc" || exit 77
chroot "$1" /launcher
echo "status $?"
INSIDE

run_in_root() {
    unshare --user --map-root-user --mount --pid --fork sh "$tmp/inside.sh" "$root" 2>&1
}

out=$(run_in_root)
status=$?
if [ "$status" -eq 77 ] || ! command -v unshare >/dev/null; then
    echo "SKIP: no private root here"
    exit 77
fi
failures=0
expected='//libtamrel.so not found.
status 1'
[ "$out" = "$expected" ] || { echo "FAIL: without the library:"; echo "$out"; failures=1; }

cp "$library" "$root/libtamrel.so"
out=$(run_in_root)
expected='status 0'
[ "$out" = "$expected" ] || { echo "FAIL: with the library:"; echo "$out"; failures=1; }
[ -s "$root/calls.log" ] || { echo "FAIL: the library beside the launcher was not started"; failures=1; }
[ "$failures" -eq 0 ] && echo "a launcher in the root directory loads //libtamrel.so"
exit "$failures"
