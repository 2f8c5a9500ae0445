#!/bin/sh
# static_runner_test.sh RELEASE_ARCHIVE STATIC_ORVIK MAKE_APP
# The static runner as vendors take it: extracted from its release archive
# into a runtime home, it starts the runtime launcher; and in a private root
# (chroot in a new user and mount namespace) that holds only that runtime
# home, with a static stand-in launcher, and the archive (no /lib, no /usr,
# no /proc), it needs nothing more and hands on the exact launch vector.
# Exit 77 (skipped) where no such namespace can be made.
set -u
# chroot lies in the administrator's directories, which an ordinary user's
# PATH may lack.
PATH="$PATH:/usr/sbin:/sbin"
export PATH
release=$1 orvik=$2 make_app=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
# expect NAME OUTPUT EXPECTED
expect() {
    [ "$2" = "$3" ] || { echo "FAIL: $1 printed:"; echo "$2"; failures=$((failures + 1)); }
}

home="$tmp/home"
mkdir -p "$home/bin"
tar -xzf "$release" -C "$home"
expect "release archive contents" "$(tar -tzf "$release" | sort | tr '\n' ' ')" \
    "lib/ lib/molvane share/ share/doc/ share/doc/molvane/ share/doc/molvane/copyright share/man/ share/man/man1/ share/man/man1/molvane.1.gz "
cp "$orvik" "$home/bin/orvik"
"$make_app" "$tmp/app.app"
expect "runner from the extracted release" "$("$home/lib/molvane" "$tmp/app.app" one 2>&1; echo "status $?")" \
    "orvik received 4 arguments:
  [0] \"$home/bin/orvik\"
  [1] \"-vesk\"
  [2] \"$tmp/app.app\"
  [3] \"one\"
status 0"

root="$tmp/root"
mkdir -p "$root/rt/lib" "$root/rt/bin"
cp "$home/lib/molvane" "$root/rt/lib/molvane"
cp "$orvik" "$root/rt/bin/orvik"
cp "$tmp/app.app" "$root/app.app"
if ! unshare --user --map-root-user --mount true 2>/dev/null; then
    echo "SKIP: no user and mount namespaces here"
    exit 77
fi
expect "what the root holds" "$(cd "$root" && find . | sort | tr '\n' ' ')" \
    ". ./app.app ./rt ./rt/bin ./rt/bin/orvik ./rt/lib ./rt/lib/molvane "
out=$(unshare --user --map-root-user --mount chroot "$root" /rt/lib/molvane /app.app 'two words' '' -x 2>&1; echo "status $?")
expect "static runner in an empty root" "$out" 'orvik received 6 arguments:
  [0] "/rt/bin/orvik"
  [1] "-vesk"
  [2] "/app.app"
  [3] "two words"
  [4] ""
  [5] "-x"
status 0'
[ "$failures" -eq 0 ] && echo "the static runner runs from its release archive and in an empty root"
exit "$failures"
