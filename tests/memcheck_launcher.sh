#!/bin/sh
# memcheck_launcher.sh LAUNCHER LIBTAMREL
# Runs the launcher under Valgrind's memcheck beside the sample library, and
# once without it: no invalid access, no definite or indirect leak, and the
# launcher's own exit status (0, then 1) in both runs.
set -u
launcher=$1 library=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/app" "$dir/empty"
cp "$launcher" "$dir/app/launcher"
cp "$library" "$dir/app/libtamrel.so"
cp "$launcher" "$dir/empty/launcher"

memcheck() {
    valgrind --quiet --error-exitcode=99 --leak-check=full \
        --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect "$@" >/dev/null
}

failures=0
memcheck "$dir/app/launcher" first "" "two words"
status=$?
[ "$status" -eq 0 ] || { echo "beside the library: exit status $status, expected 0"; failures=1; }
memcheck "$dir/empty/launcher" first
status=$?
[ "$status" -eq 1 ] || { echo "without the library: exit status $status, expected 1"; failures=1; }
exit "$failures"
