#!/usr/bin/env python3
"""zip_producers.py DIR: writes ZIP files as Python's zipfile makes them."""
import struct
import sys
import zipfile

DATA = b"".join(b"line %d of the sample entry\n" % n for n in range(3000))


def write(path, compression, force_zip64=False, comments=False):
    with zipfile.ZipFile(path, "w", compression) as archive:
        first = zipfile.ZipInfo("app/main.txt", date_time=(2020, 2, 29, 23, 59, 58))
        first.compress_type = compression
        first.external_attr = 0o100755 << 16
        if comments:
            first.comment = b"first entry's comment"
            first.extra = struct.pack("<HH", 0x6666, 3) + b"abc"
        with archive.open(first, "w", force_zip64=force_zip64) as entry:
            entry.write(DATA)
        archive.writestr("app/", b"")
        archive.writestr("app/empty", b"")
        archive.writestr(zipfile.ZipInfo("app/last.bin", date_time=(1999, 1, 1, 0, 0, 0)), bytes(range(256)) * 9)
        if comments:
            archive.comment = b"the archive's own comment"


out = sys.argv[1]
write(out + "/python-deflated.zip", zipfile.ZIP_DEFLATED)
write(out + "/python-stored.zip", zipfile.ZIP_STORED)
write(out + "/python-zip64.zip", zipfile.ZIP_DEFLATED, force_zip64=True)
write(out + "/python-comments.zip", zipfile.ZIP_DEFLATED, comments=True)
