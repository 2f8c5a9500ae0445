#!/bin/sh
# binfmt_test.sh BUILD_DIR ORVIK MAKE_APP
# Installs into a fresh prefix, registers the installed binfmt line with a
# private binfmt_misc instance (a new user and mount namespace; Linux 6.7 and
# later), and starts an executable application archive as ./app. The
# machine's own registrations are not touched. Exit 77 (skipped) where the
# kernel offers no private instance.
set -u
build=$1 orvik=$2 make_app=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
tmp=$(cd "$tmp" && pwd -P)
chmod 755 "$tmp"

cmake --install "$build" --prefix "$tmp/home" >/dev/null || { echo "FAIL: cmake --install"; exit 1; }
mkdir -p "$tmp/home/bin" "$tmp/apps"
cp "$orvik" "$tmp/home/bin/orvik"
"$make_app" "$tmp/apps/app"
"$make_app" --plain "$tmp/apps/plain"
chmod +x "$tmp/apps/app" "$tmp/apps/plain"
grep -v '^#' "$tmp/home/lib/binfmt.d/molvane.conf" >"$tmp/line"

# Under emulation (a cross build's tests), this private instance needs the
# emulator's registration too: it does not see the outer one.
cat >"$tmp/inside.sh" <<'INSIDE'
mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || exit 77
cat "$1/line" >/proc/sys/fs/binfmt_misc/register || exit 77
if [ -n "${MOLVANE_QEMU_BINFMT:-}" ]; then
    printf "%s" "$MOLVANE_QEMU_BINFMT" >/proc/sys/fs/binfmt_misc/register || exit 1
fi
cd "$1/apps" || exit 1
./app first "second arg"
echo "app: $?"
./plain first
echo "plain: $?"
INSIDE
if ! unshare --user --map-root-user --mount true 2>/dev/null; then
    echo "SKIP: no user and mount namespaces here"
    exit 77
fi
out=$(unshare --user --map-root-user --mount sh "$tmp/inside.sh" "$tmp" 2>&1)
status=$?
if [ "$status" -eq 77 ]; then
    echo "SKIP: no private binfmt_misc instance here"
    exit 77
fi
expected="orvik received 5 arguments:
  [0] \"$tmp/home/bin/orvik\"
  [1] \"-vesk\"
  [2] \"$tmp/apps/app\"
  [3] \"first\"
  [4] \"second arg\"
app: 0
invalid file (bad magic number): Exec format error
plain: 1"
if [ "$out" != "$expected" ]; then
    echo "FAIL: direct start printed:"
    echo "$out"
    exit 1
fi
echo "./app started through the installed binfmt registration; ./plain refused"
