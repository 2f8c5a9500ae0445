#!/bin/sh
# package_test.sh BUILD_DIR ORVIK MAKE_APP DEB|RPM VERSION [ARCHITECTURE]
# Builds the package with cpack, checks its fields and dependencies, extracts
# it (dpkg-deb -x, or rpm2cpio | cpio), marks an ordinary ZIP file with the
# extracted molvane-archive and runs the extracted runner on it with a
# stand-in runtime launcher placed in the extracted runtime home. The Debian
# package must also pass lintian, where lintian is installed. Exit 77
# (skipped) where the generator's tools are missing.
set -u
build=$1 orvik=$2 make_app=$3 format=$4 expected_version=$5
expected_architecture=${6:-$(dpkg --print-architecture)}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
tmp=$(cd "$tmp" && pwd -P)
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

if [ "$format" = RPM ] && ! { command -v rpmbuild && command -v rpm2cpio && command -v cpio; } >/dev/null; then
    echo "SKIP: rpmbuild, rpm2cpio or cpio missing (Debian packages rpm, cpio)"
    exit 77
fi
cpack --config "$build/CPackConfig.cmake" -G "$format" -B "$tmp/package" >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log"; echo "FAIL: cpack -G $format"; exit 1; }
mkdir "$tmp/root"
case $format in
    DEB)
        package=$(ls "$tmp"/package/*.deb)
        name=$(dpkg-deb -f "$package" Package)
        version=$(dpkg-deb -f "$package" Version)
        summary=$(dpkg-deb -f "$package" Description)
        depends=$(dpkg-deb -f "$package" Depends)
        architecture=$(dpkg-deb -f "$package" Architecture)
        [ "$architecture" = "$expected_architecture" ] ||
            fail "Architecture: $architecture, not $expected_architecture"
        libraries="libc6 libzip4 libdeflate0 libstdc++6"
        dpkg-deb -x "$package" "$tmp/root"
        if command -v lintian >/dev/null; then
            tags=$(lintian --pedantic --display-experimental --info "$package" 2>&1 | grep -E '^[EWIPX]:')
            [ -z "$tags" ] || fail "lintian:
$tags"
        else
            echo "note: lintian is not installed; the package was not linted"
        fi
        ;;
    RPM)
        package=$(ls "$tmp"/package/*.rpm)
        name=$(rpm -qp --queryformat '%{NAME}' "$package")
        version=$(rpm -qp --queryformat '%{VERSION}' "$package")
        summary=$(rpm -qp --queryformat '%{SUMMARY}\n%{DESCRIPTION}' "$package")
        depends=$(rpm -qp --requires "$package" | tr '\n' ' ')
        libraries="libc.so.6 libzip.so.4 libdeflate.so.0 libstdc++.so.6"
        [ "$(rpm -qp --queryformat '%{LICENSE}' "$package")" = MIT ] || fail "RPM license field"
        (cd "$tmp/root" && rpm2cpio "$package" | cpio -idm --quiet) || fail "rpm2cpio | cpio"
        ;;
esac

[ "$name" = molvane ] || fail "package name '$name'"
[ "$version" = "$expected_version" ] || fail "version '$version', expected $expected_version"
echo "$summary" | grep -q 'archive runner' || fail "no description"
echo "$summary" | grep -q 'runtime launcher bin/orvik' || fail "no long description"
for library in $libraries; do
    echo "$depends" | grep -q "$library" || fail "dependencies lack $library: $depends"
done

home="$tmp/root/usr"
for file in lib/molvane bin/molvane-archive libexec/tamrel/launcher share/man/man1/molvane.1.gz \
    share/man/man1/launcher.1.gz share/man/man1/molvane-archive.1.gz share/doc/molvane/copyright \
    share/doc/molvane/changelog.gz; do
    [ -f "$home/$file" ] || fail "package lacks usr/$file"
done
grep -q '^License: Expat' "$home/share/doc/molvane/copyright" || fail "copyright file without its license"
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

[ "$failures" -eq 0 ] && echo "package $(basename "$package") as expected"
exit "$failures"
