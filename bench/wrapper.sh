#!/bin/sh
# The same job as molvane, done by a shell script: find the runtime home two
# levels above this script, resolve the archive, check the local header and
# walk its extra field for the 0xCAFE block, and exec the runtime launcher.
self=$(readlink -f "$0") || { echo "can't locate orvik" >&2; exit 1; }
home=${self%/*}
home=${home%/*}
[ $# -ge 1 ] || exec "$home/bin/orvik" -vesk
archive=$(readlink -e "$1") || { echo "invalid path" >&2; exit 1; }
shift
fields=$(od -An -tu1 -N30 "$archive")
set -f
# shellcheck disable=SC2086
set -- $fields -- "$@"
[ "$1 $2 $3 $4" = "80 75 3 4" ] || { echo "invalid file (bad magic number)" >&2; exit 1; }
begin=$((30 + ${27} + ${28} * 256))
end=$((begin + ${29} + ${30} * 256))
shift 30
shift  # the "--"
found=no
cursor=$begin
while [ $((cursor + 4)) -le "$end" ]; do
    block=$(od -An -tu1 -j"$cursor" -N4 "$archive")
    # shellcheck disable=SC2086
    set -- $block -- "$@"
    if [ "$1 $2" = "254 202" ]; then
        found=yes
    fi
    cursor=$((cursor + 4 + $3 + $4 * 256))
    shift 5
    [ "$found" = no ] || break
done
[ "$found" = yes ] || { echo "invalid file (bad magic number)" >&2; exit 1; }
exec "$home/bin/orvik" -vesk "$archive" "$@"
