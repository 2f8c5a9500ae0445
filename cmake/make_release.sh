#!/bin/sh
# make_release.sh OUTPUT RUNNER MANUAL_PAGE_GZ COPYRIGHT STRIP
# The static runner's release archive, laid out to be extracted into a
# runtime home as it is: lib/molvane, share/man/man1/molvane.1.gz and
# share/doc/molvane/copyright. Reproducible: names sorted, owner root, every
# time SOURCE_DATE_EPOCH (else the last commit's, else 0), gzip without a
# name or time.
set -eu
output=$1 runner=$2 manual=$3 copyright=$4 strip=$5
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/lib" "$stage/share/man/man1" "$stage/share/doc/molvane"
"$strip" -o "$stage/lib/molvane" "$runner"
chmod 0755 "$stage/lib/molvane"
cp "$manual" "$stage/share/man/man1/molvane.1.gz"
cp "$copyright" "$stage/share/doc/molvane/copyright"
chmod 0644 "$stage/share/man/man1/molvane.1.gz" "$stage/share/doc/molvane/copyright"
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$(dirname "$0")" log -1 --format=%ct 2>/dev/null || echo 0)}
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" --format=gnu \
    -C "$stage" -cf - lib share | gzip -9 -n >"$output"
