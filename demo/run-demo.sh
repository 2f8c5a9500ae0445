#!/bin/sh
# run-demo.sh DEMO_DIR MOLVANE ORVIK MAKE_ZIP MOLVANE_ARCHIVE LAUNCHER LIBTAMREL
# Lays out a runtime home in DEMO_DIR, writes an ordinary ZIP file, shows
# molvane refusing it and molvane-archive explaining why, marks it and runs
# it; then runs the launcher beside the sample library, and without it.
set -eu
demo_dir=$1 molvane=$2 orvik=$3 make_zip=$4 molvane_archive=$5 launcher=$6 libtamrel=$7

home="$demo_dir/runtime-home"
rm -rf "$home"
mkdir -p "$home/lib" "$home/bin" "$home/apps"
cp "$molvane" "$home/lib/molvane"
cp "$orvik" "$home/bin/orvik"
cp "$molvane_archive" "$home/bin/molvane-archive"
"$make_zip" "$home/apps/hello.zip"

echo "Runtime home: $home"
echo "  lib/molvane           the archive runner"
echo "  bin/orvik             a stand-in runtime launcher that prints what it receives"
echo "  bin/molvane-archive   checks and marks application archives"
echo "  apps/hello.zip        an ordinary ZIP file, written with libzip"
echo
cd "$home/apps"
# show 'COMMAND': prints the command line, runs it, and prints a failing status.
show() {
    echo "\$ $1"
    status=0
    eval "$1" || status=$?
    [ "$status" -eq 0 ] || echo "(exit status $status)"
    echo
}
show '../lib/molvane hello.zip'
show '../bin/molvane-archive check hello.zip'
show '../bin/molvane-archive mark hello.zip'
show '../bin/molvane-archive check hello.zip'
show "../lib/molvane hello.zip --verbose 'two words' ''"

launcher_dir="$demo_dir/launcher"
rm -rf "$launcher_dir"
mkdir -p "$launcher_dir/app" "$launcher_dir/empty"
cp "$launcher" "$launcher_dir/app/launcher"
cp "$libtamrel" "$launcher_dir/app/libtamrel.so"
cp "$launcher" "$launcher_dir/empty/launcher"
echo
echo "Launcher directory: $launcher_dir/app (launcher, libtamrel.so)"
# The launcher asks for en_US.utf8; where the machine lacks it, make one.
if ! locale -a 2>/dev/null | grep -qx 'en_US.utf8'; then
    locales="$demo_dir/locales"
    mkdir -p "$locales"
    if [ -d "$locales/en_US.utf8" ] || localedef -i en_US -f UTF-8 "$locales/en_US.utf8" >/dev/null 2>&1; then
        export LOCPATH="$locales"
        echo "(en_US.utf8 is not installed: made one with localedef in $locales, LOCPATH=$locales)"
    fi
fi
echo
cd "$launcher_dir/app"
echo "\$ ./launcher --flag 'two words'"
status=0
./launcher --flag 'two words' || status=$?
echo "exit status $status"
echo
cd "$launcher_dir/empty"
echo "\$ ./launcher      (in $launcher_dir/empty, without the library)"
status=0
./launcher || status=$?
echo "exit status $status"
