#!/bin/sh
# make_mark_seeds.sh DIR: writes the marking fuzzer's seeds, small archives
# from zip, Python's zipfile, bsdtar and 7-Zip (where installed), crafted
# ones for the fields marking moves, and damaged copies of them. It wrote
# fuzz/mark_archive_corpus; the fuzzer finds its way on from there.
set -eu
out=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf 'hello\n' >a.txt
printf 'abababababababababababab\n' >b.txt
zip -q -X "$out/zip-default.zip" a.txt b.txt
zip -q -X -0 "$out/zip-stored.zip" a.txt
zip -q -X -fz "$out/zip-zip64.zip" a.txt
zip -q -X -P pw "$out/zip-encrypted.zip" a.txt
printf 'c\n' | zip -q -X -fd "$out/zip-descriptor.zip" -
zip -q -X "$out/zip-comment.zip" a.txt
printf 'comment\n' | zip -q -z "$out/zip-comment.zip"
if command -v bsdtar >/dev/null; then
    bsdtar --format zip -cf "$out/bsdtar-deflate.zip" a.txt b.txt
    bsdtar --format zip --options zip:encryption=aes256 --passphrase pw -cf "$out/bsdtar-aes.zip" a.txt
fi
if command -v 7z >/dev/null; then
    7z a -tzip "$out/7z-deflate.zip" a.txt b.txt >/dev/null
fi
python3 "$here/../tests/zip_producers.py" "$work" crafted refused
for crafted in crafted-zip64-offsets crafted-directory-order crafted-utf8-flag crafted-date-zero \
               encrypted-directory wrong-name; do
    cp "$work/$crafted.zip" "$out/"
done
python3 - "$out" <<'PYTHON'
import struct, sys, zipfile
out = sys.argv[1]
with zipfile.ZipFile(out + "/python-extra.zip", "w", zipfile.ZIP_DEFLATED) as archive:
    info = zipfile.ZipInfo("x", date_time=(2020, 1, 1, 0, 0, 0))
    info.extra = struct.pack("<HH", 0x5455, 1) + b"\x00"
    info.comment = b"entry comment"
    archive.writestr(info, b"x" * 40)
    archive.writestr(zipfile.ZipInfo("y/", date_time=(2020, 1, 1, 0, 0, 0)), b"")
with zipfile.ZipFile(out + "/python-zip64.zip", "w") as archive:
    with archive.open(zipfile.ZipInfo("z", date_time=(2020, 1, 1, 0, 0, 0)), "w", force_zip64=True) as entry:
        entry.write(b"zz")
data = open(out + "/zip-default.zip", "rb").read()
open(out + "/damaged-truncated.zip", "wb").write(data[: len(data) // 2])
open(out + "/damaged-no-end-record.zip", "wb").write(data[:-22])
cd = data.rfind(b"PK\x01\x02")
open(out + "/damaged-central-offset.zip", "wb").write(data[:-6] + struct.pack("<I", cd + 3) + data[-2:])
broken = bytearray(data)
broken[28] = 0xFF  # first extra field length far past its data
open(out + "/damaged-extra-length.zip", "wb").write(bytes(broken))
PYTHON
