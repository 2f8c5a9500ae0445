#!/bin/sh
# install_test.sh BUILD_DIR ORVIK MAKE_APP
# Installs into a fresh prefix and checks the exact tree, the binfmt line's
# fields and a run of the installed tool and runner; then the same with DESTDIR.
set -u
build=$1 orvik=$2 make_app=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# expect_tree ROOT: the files below ROOT are exactly the installed layout.
expect_tree() {
    actual=$(cd "$1" && find . -type f | sort)
    expected='./bin/molvane-archive
./lib/binfmt.d/molvane.conf
./lib/molvane
./libexec/tamrel/launcher
./share/doc/molvane/changelog.gz
./share/doc/molvane/copyright
./share/lintian/overrides/molvane
./share/man/man1/launcher.1.gz
./share/man/man1/molvane-archive.1.gz
./share/man/man1/molvane.1.gz'
    [ "$actual" = "$expected" ] || fail "installed files in $1:
$actual"
}

# expect_binfmt CONF RUNNER: the one registration line has the right fields.
expect_binfmt() {
    runner=$2
    line=$(grep -v '^#' "$1")
    old_ifs=$IFS
    IFS=:
    # The "." keeps the last field (the flags) when it is empty.
    set -- ${line}.
    IFS=$old_ifs
    [ "$#" -eq 8 ] || fail "binfmt line has $# fields: $line"
    [ -z "$1" ] || fail "binfmt line does not start with its separator: $line"
    [ "$2" = molvane ] || fail "binfmt name '$2'"
    [ "$3" = M ] || fail "binfmt type '$3', expected M (magic)"
    [ -z "$4" ] || fail "binfmt offset '$4', expected empty (0)"
    [ "$5" = 'PK\x03\x04' ] || fail "binfmt magic '$5'"
    [ -z "$6" ] || fail "binfmt mask '$6', expected none"
    [ "$7" = "$runner" ] || fail "binfmt interpreter '$7', expected '$runner'"
    [ "$8" = . ] || fail "binfmt flags '${8%.}', expected none"
}

# expect_run HOME: the installed tool marks an ordinary ZIP file, and the
# installed runner starts HOME/bin/orvik on it.
expect_run() {
    mkdir -p "$1/bin"
    cp "$orvik" "$1/bin/orvik"
    "$make_app" --plain "$tmp/app.app"
    "$1/bin/molvane-archive" mark "$tmp/app.app" || fail "installed molvane-archive mark"
    out=$("$1/lib/molvane" "$tmp/app.app" "two words" 2>&1)
    expected="orvik received 4 arguments:
  [0] \"$1/bin/orvik\"
  [1] \"-vesk\"
  [2] \"$tmp/app.app\"
  [3] \"two words\""
    [ "$out" = "$expected" ] || fail "installed runner printed:
$out"
    rm "$1/bin/orvik"
}

tmp=$(cd "$tmp" && pwd -P)
cmake --install "$build" --prefix "$tmp/home" >/dev/null || fail "cmake --install --prefix"
expect_tree "$tmp/home"
expect_binfmt "$tmp/home/lib/binfmt.d/molvane.conf" "$tmp/home/lib/molvane"
expect_run "$tmp/home"

DESTDIR="$tmp/stage" cmake --install "$build" --prefix /opt/rt >/dev/null || fail "cmake --install with DESTDIR"
expect_tree "$tmp/stage/opt/rt"
expect_binfmt "$tmp/stage/opt/rt/lib/binfmt.d/molvane.conf" /opt/rt/lib/molvane

[ "$failures" -eq 0 ] && echo "install layout, binfmt line and installed runner as expected"
exit "$failures"
