#!/usr/bin/env python3
"""zip_producers.py DIR [KIND...]: writes ZIP files as Python's zipfile makes
them, and small crafted ones for the header fields that a rewrite would
disturb. KIND picks one set: python (the default), crafted, many (70,000
entries), past-4gib (a sparse archive whose offsets pass 4 GiB), boundary
(first headers that end just inside and just outside the runner's read),
refused (archives that cannot be marked exactly)."""
import struct
import sys
import zipfile
import zlib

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


def python(out):
    write(out + "/python-deflated.zip", zipfile.ZIP_DEFLATED)
    write(out + "/python-stored.zip", zipfile.ZIP_STORED)
    write(out + "/python-zip64.zip", zipfile.ZIP_DEFLATED, force_zip64=True)
    write(out + "/python-comments.zip", zipfile.ZIP_DEFLATED, comments=True)


class Entry:
    def __init__(self, name, data=b"", time=0x5000, date=0x5221, flags=0, hole=0, crc=None):
        self.name, self.data, self.time, self.date, self.flags = name.encode(), data, time, date, flags
        self.hole = hole  # zero bytes of data after `data`, left as a hole in the file
        self.crc = zlib.crc32(data) if crc is None else crc
        self.size = len(data) + hole


def raw_zip(path, entries, order=None, zip64_offsets=False, directory_flags=0):
    """A stored archive written field by field: local headers in the order
    given, directory records in `order` (indexes), offsets in ZIP64 blocks
    where asked or where they need it."""
    offsets = []
    with open(path, "wb") as out:
        for entry in entries:
            offsets.append(out.tell())
            big = entry.size >= 0xFFFFFFFF
            size = 0xFFFFFFFF if big else entry.size
            extra = struct.pack("<HHQQ", 1, 16, entry.size, entry.size) if big else b""
            out.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 45 if big else 10, entry.flags, 0, entry.time,
                                  entry.date, entry.crc, size, size, len(entry.name), len(extra)))
            out.write(entry.name + extra + entry.data)
            out.seek(entry.hole, 1)
        directory_at = out.tell()
        for index in order if order is not None else range(len(entries)):
            entry, offset = entries[index], offsets[index]
            fields = b""
            size = entry.size
            if size >= 0xFFFFFFFF:
                fields += struct.pack("<QQ", size, size)
                size = 0xFFFFFFFF
            if zip64_offsets or offset >= 0xFFFFFFFF:
                fields += struct.pack("<Q", offset)
                offset = 0xFFFFFFFF
            extra = struct.pack("<HH", 1, len(fields)) + fields if fields else b""
            out.write(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 45 if fields else 10,
                                  entry.flags | directory_flags, 0, entry.time, entry.date, entry.crc, size, size,
                                  len(entry.name), len(extra), 0, 0, 0, 0o100644 << 16, offset))
            out.write(entry.name + extra)
        directory_size = out.tell() - directory_at
        count = len(entries)
        if zip64_offsets or directory_at >= 0xFFFFFFFF:
            zip64_at = out.tell()
            out.write(struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 0x031E, 45, 0, 0, count, count, directory_size,
                                  directory_at))
            out.write(struct.pack("<IIQI", 0x07064B50, 0, zip64_at, 1))
            directory_at = min(directory_at, 0xFFFFFFFF)
        out.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, directory_size, directory_at, 0))


def crafted(out):
    files = [Entry("a.txt", b"first entry\n"), Entry("b.txt", b"second entry\n"), Entry("c/", b"")]
    raw_zip(out + "/crafted-date-zero.zip", [Entry("a.txt", b"no time set\n", time=0, date=0),
                                              Entry("b.txt", b"x", time=0, date=0)])
    # 02:30 on 2021-03-28: in the hour that Europe/Berlin skips.
    gap = (2 << 11) | (30 << 5)
    raw_zip(out + "/crafted-time-in-gap.zip", [Entry("a.txt", b"a\n", time=gap, date=0x527C),
                                                Entry("b.txt", b"b\n", time=gap, date=0x527C)])
    raw_zip(out + "/crafted-utf8-flag.zip", [Entry(e.name.decode(), e.data, flags=0x800) for e in files])
    raw_zip(out + "/crafted-zip64-offsets.zip", files, zip64_offsets=True)
    raw_zip(out + "/crafted-directory-order.zip", files, order=[2, 0, 1])


def many(out):
    with zipfile.ZipFile(out + "/python-70000-entries.zip", "w", zipfile.ZIP_STORED) as archive:
        for number in range(70000):
            archive.writestr(zipfile.ZipInfo("e/%05d" % number, (2024, 1, 1, 0, 0, 0)), b"%d\n" % number)


def past_4gib(out):
    raw_zip(out + "/crafted-past-4gib.zip", [Entry("first", b"head", hole=(1 << 32) + 4096, crc=0),
                                              Entry("second", b"tail\n")])


def boundary(out):
    # The first header with a name of 65,501 bytes ends at byte 65,531: its
    # marker ends at 65,535, the last byte the runner reads; one more is too many.
    for length in (65501, 65502):
        raw_zip(out + "/crafted-name-%d.zip" % length, [Entry("n" * length, b"long name\n"), Entry("b", b"b\n")])


def refused(out):
    files = [Entry("a.txt", b"first entry\n"), Entry("b.txt", b"second entry\n")]
    raw_zip(out + "/encrypted-directory.zip", files, directory_flags=0x2000)
    # The second entry's header would move to 0xFFFFFFFF + 1, in a 32-bit field.
    raw_zip(out + "/offset-overflow.zip", [Entry("a", b"", hole=0xFFFFFFFF - 31 - 1, crc=0), Entry("b", b"")])
    raw_zip(out + "/wrong-name.zip", files)
    data = bytearray(open(out + "/wrong-name.zip", "rb").read())
    second = data.rfind(b"b.txt", 0, data.find(b"PK\x01\x02"))
    data[second] = ord("x")
    open(out + "/wrong-name.zip", "wb").write(bytes(data))


def main(out, *kinds):
    for kind in kinds or ("python",):
        {"python": python, "crafted": crafted, "many": many, "past-4gib": past_4gib, "refused": refused,
         "boundary": boundary}[kind](out)


main(*sys.argv[1:])
