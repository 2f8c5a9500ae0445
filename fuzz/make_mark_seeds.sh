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
import struct, sys, zipfile, zlib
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


def stored(entries, comment=b"", flags=0, between=b"", after=b"", lying=None):
    """A stored archive: entries (name, data, local extra), the first local
    header's flags, bytes between the directory and the end record, and
    after its comment; lying = (index, compressed size its record gives)."""
    body, directory = b"", b""
    for index, (name, content, extra) in enumerate(entries):
        crc = zlib.crc32(content)
        compressed = lying[1] if lying and lying[0] == index else len(content)
        directory += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 10, 0, 0, 0, 0x5221, crc, compressed,
                                 len(content), len(name), 0, 0, 0, 0, 0o100644 << 16, len(body)) + name
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 10, flags if index == 0 else 0, 0, 0, 0x5221, crc,
                            len(content), len(content), len(name), len(extra)) + name + extra + content
    return (body + directory + between + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries),
                                                     len(directory), len(body), len(comment)) + comment + after)


two = [(b"a.txt", b"first\n", b""), (b"b.txt", b"second\n", b"")]
locator = b"PK\x06\x07" + struct.pack("<IQI", 0, 0, 1)
seeds = {
    "table-locator-in-name": stored([(b"a.txt", b"first\n", b""), (b"b" + locator, b"second\n", b"")]),
    "table-locator-ends-comment": stored(two, comment=b"see: " + locator),
    "table-flag-0x2000-plain": stored(two, flags=0x2000),
    "table-comment-and-more": stored(two, comment=b"c" * 0xFFFF, after=b"x"),
    "table-two-archives": stored(two) + stored(two),
    "table-comment-past-end": stored(two, comment=b"abc")[:-2],
    "table-gap-before-end": stored(two, between=b"gap!!"),
    "table-local-zip64-twice": stored([two[0], (b"b.txt", b"second\n", (struct.pack("<HH", 1, 16) + bytes(16)) * 2)]),
    "table-local-more-data": stored(two, lying=(0, 3)),
    "table-into-next-after-extra": stored([two[0], (b"b.txt", b"second\n", struct.pack("<HH", 0x5455, 5) + b"12345"),
                                           (b"c.txt", b"third\n", b"")], lying=(1, 12)),
}
# The directory first, its one entry after it.
record = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 10, 0, 0, 0, 0x5221, zlib.crc32(b"x"), 1, 1, 5, 0,
                     0, 0, 0, 0o100644 << 16, 51) + b"a.txt"
local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 10, 0, 0, 0, 0x5221, zlib.crc32(b"x"), 1, 1, 5, 0) + b"a.txtx"
seeds["table-directory-first"] = record + local + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, 51, 0, 0)
flagged = stored(two, flags=0x2000)
seeds["table-flag-0x2000-no-end-record"] = flagged[:flagged.find(b"PK\x01\x02")]
for name, content in seeds.items():
    open("%s/%s.zip" % (out, name), "wb").write(content)
PYTHON
