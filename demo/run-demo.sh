#!/bin/sh
# run-demo.sh DEMO_DIR MOLVANE ORVIK MAKE_ARCHIVE
# Lays out a runtime home in DEMO_DIR, writes two archives and runs molvane.
set -eu
demo_dir=$1 molvane=$2 orvik=$3 make_archive=$4

home="$demo_dir/runtime-home"
rm -rf "$home"
mkdir -p "$home/lib" "$home/bin" "$home/apps"
cp "$molvane" "$home/lib/molvane"
cp "$orvik" "$home/bin/orvik"
"$make_archive" "$home/apps/hello.jar"
"$make_archive" --plain "$home/apps/plain.zip"

echo "Runtime home: $home"
echo "  lib/molvane    the archive runner"
echo "  bin/orvik      a stand-in runtime launcher that prints what it receives"
echo
cd "$home/apps"
echo "\$ ../lib/molvane hello.jar --verbose 'two words' ''"
../lib/molvane hello.jar --verbose 'two words' ''
echo
echo "\$ ../lib/molvane plain.zip      (a ZIP file without the marker)"
status=0
../lib/molvane plain.zip || status=$?
echo "exit status $status"
