#!/bin/sh
# private_root_test.sh LAUNCHER LIBTAMREL MOLVANE ORVIK MAKE_APP
# The programs at the top of the directory tree, in a private root (chroot in
# a new user, mount and PID namespace) that holds them, the libraries they
# need and /proc, so that the machine's own root is not touched:
#  - /launcher looks for "//libtamrel.so";
#  - /rt/molvane has the root directory as its runtime home: /bin/orvik;
#  - /molvane has no runtime home above it: "can't locate orvik".
# Exit 77 (skipped) where no such namespace can be made.
set -u
# chroot lies in the administrator's directories, which an ordinary user's
# PATH may lack.
PATH="$PATH:/usr/sbin:/sbin"
export PATH
launcher=$1 library=$2 molvane=$3 orvik=$4 make_app=$5
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root="$tmp/root"
mkdir -p "$root/proc" "$root/rt" "$root/bin"

# install_in_root FILE PATH: FILE at PATH, with its loader and libraries, as
# its own loader lists them (the host's ldd knows only the host's programs).
install_in_root() {
    cp "$1" "$root$2"
    loader=$(readelf -lW "$1" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
    for needed in $("$loader" --list "$1" | grep -o '/[^ ]*'); do
        mkdir -p "$root$(dirname "$needed")"
        cp -L "$needed" "$root$needed"
    done
}
install_in_root "$launcher" /launcher
install_in_root "$molvane" /molvane
install_in_root "$molvane" /rt/molvane
install_in_root "$orvik" /bin/orvik
"$make_app" "$root/app.app"

# in_root COMMAND...: runs COMMAND in the private root; prints its output
# and its exit status.
in_root() {
    unshare --user --map-root-user --mount --pid --fork sh -c '
        mount -t proc proc "$0/proc" || exit 77
        chroot "$0" "$@"
        echo "status $?"' "$root" "$@" 2>&1
}

if ! unshare --user --map-root-user --mount --pid --fork true 2>/dev/null; then
    echo "SKIP: no user, mount and PID namespaces here"
    exit 77
fi
out=$(in_root /launcher)
status=$?
if [ "$status" -eq 77 ]; then
    echo "SKIP: no private root here"
    exit 77
fi
failures=0
# expect NAME OUTPUT EXPECTED
expect() {
    [ "$2" = "$3" ] || { echo "FAIL: $1 printed:"; echo "$2"; failures=$((failures + 1)); }
}

expect "launcher without the library" "$out" '//libtamrel.so not found.
status 1'
cp "$library" "$root/libtamrel.so"
expect "launcher beside the library" "$(in_root /launcher)" 'status 0'
[ -s "$root/calls.log" ] || { echo "FAIL: //libtamrel.so was not started"; failures=$((failures + 1)); }

expect "runner two levels below the root" "$(in_root /rt/molvane /app.app x)" 'orvik received 4 arguments:
  [0] "/bin/orvik"
  [1] "-vesk"
  [2] "/app.app"
  [3] "x"
status 0'
expect "runner in the root directory" "$(in_root /molvane /app.app)" "can't locate orvik: No such file or directory
status 1"

[ "$failures" -eq 0 ] && echo "launcher and runner at the top of a private root behave as expected"
exit "$failures"
