#!/bin/sh
# package_test.sh BUILD_DIR ORVIK MAKE_APP
# Builds the Debian package, checks its fields, extracts it with dpkg-deb -x,
# marks an ordinary ZIP file with the extracted molvane-archive, and runs the
# extracted runner on it with a stand-in runtime launcher placed in the
# extracted runtime home.
set -u
build=$1 orvik=$2 make_app=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
tmp=$(cd "$tmp" && pwd -P)
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/package" >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log"; echo "FAIL: cpack"; exit 1; }
deb=$(ls "$tmp"/package/*.deb)

[ "$(dpkg-deb -f "$deb" Package)" = molvane ] || fail "package name"
[ -n "$(dpkg-deb -f "$deb" Version)" ] || fail "no version"
dpkg-deb -f "$deb" Description | grep -q 'archive runner' || fail "no description"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libzip4; do
    echo "$depends" | grep -q "$library" || fail "dependencies lack $library: $depends"
done

dpkg-deb -x "$deb" "$tmp/root"
home="$tmp/root/usr"
for file in lib/molvane bin/molvane-archive libexec/tamrel/launcher share/man/man1/molvane.1.gz \
    share/man/man1/launcher.1.gz share/man/man1/molvane-archive.1.gz; do
    [ -f "$home/$file" ] || fail "package lacks usr/$file"
done
grep -qx ':molvane:M::PK\\x03\\x04::/usr/lib/molvane:' "$home/lib/binfmt.d/molvane.conf" ||
    fail "binfmt line: $(grep -v '^#' "$home/lib/binfmt.d/molvane.conf")"
[ ! -e "$home/bin/orvik" ] || fail "the package ships a runtime launcher"

mkdir -p "$home/bin"
cp "$orvik" "$home/bin/orvik"
"$make_app" --plain "$tmp/app.app"
"$home/bin/molvane-archive" mark "$tmp/app.app" || fail "extracted molvane-archive mark"
out=$("$home/lib/molvane" "$tmp/app.app" -x 2>&1)
expected="orvik received 4 arguments:
  [0] \"$home/bin/orvik\"
  [1] \"-vesk\"
  [2] \"$tmp/app.app\"
  [3] \"-x\""
[ "$out" = "$expected" ] || fail "extracted runner printed:
$out"

[ "$failures" -eq 0 ] && echo "package $(basename "$deb") as expected"
exit "$failures"
