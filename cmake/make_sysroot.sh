#!/bin/sh
# make_sysroot.sh ARCH DIR: unpacks Debian's ARCH packages that a cross build
# and its emulated tests need (the C and C++ run-time, libzip, GoogleTest,
# musl, and what they depend on) into DIR, for an architecture whose
# libraries will not install beside the host's (their C library may lag the
# host's by an update). Needs ARCH among dpkg's foreign architectures and its package
# lists (dpkg --add-architecture ARCH; apt-get update). DIR is used by the
# toolchain file and, inside the emulation namespace only, by qemu.
set -eu
arch=$1
dir=$2
# What the build compiles and links against; the packages they depend on
# come with them, by whatever names this release gives them. The C
# library's development files are the cross toolchain's own.
roots="libzip-dev libdeflate-dev libgtest-dev musl-dev libc6 libgcc-s1 libstdc++6"
provided_by_toolchain="libc6-dev"
# closure PACKAGE...: PACKAGEs and, but for the toolchain's, every package
# of ARCH that they depend on, and so on.
closure() {
    todo=$*
    seen=""
    while [ -n "$todo" ]; do
        set -- $todo
        package=$1
        shift
        todo=$*
        case " $seen $provided_by_toolchain " in *" $package "*) continue ;; esac
        seen="$seen $package"
        todo="$todo $(apt-cache depends --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
            --no-enhances "$package:$arch" 2>/dev/null | sed -n 's/^ *|\{0,1\}\(Pre\)\{0,1\}Depends: \([^:<> ]*\).*/\2/p')"
    done
    echo $seen
}
packages=$(closure $roots)
stamp="$dir/.packages"
wanted=$(apt-cache policy $(for package in $packages; do printf '%s:%s ' "$package" "$arch"; done) |
    awk '/^[^ ]/ { name = $1 } /^  Candidate:/ { print name $2 }')
[ -n "$wanted" ] || { echo "no $arch package lists: dpkg --add-architecture $arch && apt-get update" >&2; exit 1; }
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
    exit 0
fi
downloads=$(mktemp -d)
chmod 755 "$downloads"
chown _apt "$downloads" 2>/dev/null || true  # apt downloads as _apt where it can
trap 'rm -rf "$downloads"' EXIT
(cd "$downloads" && apt-get download -q $(for package in $packages; do printf '%s:%s ' "$package" "$arch"; done))
rm -rf "$dir"
mkdir -p "$dir"
for deb in "$downloads"/*.deb; do
    dpkg-deb -x "$deb" "$dir"
done
# dpkg's records of the run-time libraries (the packages with shlibs or
# symbols files): the status entry, the file list (under /lib and /usr/lib
# alike, as on a merged-/usr system) and the shlibs and symbols files.
mkdir -p "$dir/.dpkg/info"
for deb in "$downloads"/*.deb; do
    package=$(dpkg-deb -f "$deb" Package)
    rm -rf "$downloads/control"
    dpkg-deb -e "$deb" "$downloads/control"
    [ -f "$downloads/control/shlibs" ] || [ -f "$downloads/control/symbols" ] || continue
    { sed '/^Package:/a Status: install ok installed' "$downloads/control/control"; echo; } >>"$dir/.dpkg/status"
    dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\.||; s|/$||; s|^$|/.|' |
        sed 'p; s|^/lib/|/usr/lib/|' | awk '!seen[$0]++' >"$dir/.dpkg/info/$package:$arch.list"
    for kind in shlibs symbols; do
        if [ -f "$downloads/control/$kind" ]; then
            cp "$downloads/control/$kind" "$dir/.dpkg/info/$package:$arch.$kind"
        fi
    done
done
echo "$wanted" >"$stamp"
