#!/usr/bin/env python3
"""zip_copy_cases.py DIR

Writes into DIR the archives that the tests of marking's copy need, each
laid out against the copy's 1 MiB chunks of the new file (which, after the
first header and its 4-byte marker, begin at every multiple of 1 MiB):

  three-mib.zip        a stored entry of a little over 3 MiB: the copy takes
                       a first short chunk, whole chunks, and a last chunk
                       with the rest of the data and the central directory
  straddle-record.zip  the second directory record's offset field lies
                       across the first chunk boundary of the new file, its
                       value carrying into the bytes past it
  straddle-end.zip     so does the end record's directory offset
  hole-before-end.zip  a small archive with a 64 MiB hole before its
                       central directory, in its last entry's data
  field-in-hole.zip    the end record's directory offset (0xFFFE, which
                       carries into its third byte when 4 is added) with
                       its two high bytes in the file's last page, a hole
  small.zip            two small entries, smaller than any read ahead
  hole-at-end.zip      small.zip followed by a hole of 40 KiB (zeros after
                       the end record, which readers take)
  small-far-end.zip    small.zip followed by 512 KiB less 32 bytes of text,
                       so that the end record stands 7 bytes into the
                       search's second 256 KiB stretch: the ZIP64 locator
                       that may stand before it and the directory are
                       looked for by reads of their own
  out-of-order.zip     three entries, the middle one of 40 MiB (a hole),
                       that the central directory lists as first, last,
                       middle: a reading in the directory's order goes back
                       40 MiB for the last

zip_copy_cases.py DIR reversed COUNT writes DIR/reversed.zip alone: COUNT
empty stored entries (ZIP64 end records past 65,535) whose central
directory runs in reverse file order.
"""
import os
import struct
import sys
import zipfile

MIB = 1 << 20
DATE = (2026, 1, 1, 0, 0, 0)


def data(length):
    """Bytes with no run of zeros, different in every page."""
    block = bytes(((n * 2654435761) >> 13) & 0xFF | 1 for n in range(MIB))
    return (block * (length // MIB + 1))[:length]


def write(path, entries, comments=()):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
        for number, (name, content) in enumerate(entries):
            info = zipfile.ZipInfo(name, DATE)
            if number < len(comments):
                info.comment = comments[number]
            archive.writestr(info, content)
    return open(path, "rb").read()


def directory_offset(content):
    end = content.rfind(b"PK\x05\x06")
    return end, struct.unpack_from("<I", content, end + 16)[0]


def second_record_field(content):
    """Where the second directory record's local header offset stands."""
    _, directory = directory_offset(content)
    first = content.index(b"PK\x01\x02", directory)
    second = content.index(b"PK\x01\x02", first + 4)
    return second + 42


def straddling(path, field_of):
    """An archive whose field (as field_of finds it) lies across byte 1 MiB
    of the new file: one byte before it, three after, and holding a value
    whose low byte carries when 4 is added, so that the bytes after the
    boundary change too. The first record's comment puts it there."""
    first = b"f" * (0x1FE - 30 - len("a.txt"))  # the second header at 0x1FE
    second = 0x1FE + 30 + len("b.bin")
    length = MIB - 3000
    length += (0xFE - (second + length)) % 256  # the directory at 0x...FE
    entries = [("a.txt", first), ("b.bin", data(length))]
    wanted = MIB - 4 - 1
    at = field_of(write(path, entries, [b""]))
    content = write(path, entries, [b"c" * (wanted - at)])
    assert field_of(content) == wanted, (path, field_of(content))
    assert content[wanted] >= 0xFC, (path, content[wanted])


def with_hole_before_end(path):
    content = write(path, [("a.txt", b"first\n"), ("b.bin", bytes(64 * MIB))])
    _, directory = directory_offset(content)
    hole_begin = (directory - 64 * MIB + 4096) // 4096 * 4096
    hole_end = directory // 4096 * 4096
    with open(path, "wb") as out:
        out.write(content[:hole_begin])
        out.seek(hole_end)
        out.write(content[hole_end:])


def with_field_in_hole(path):
    entries = [("a.txt", data(0xFFFE - 30 - len("a.txt")))]
    end, directory = directory_offset(write(path, entries, [b""]))
    assert directory == 0xFFFE
    hole = end + 18
    content = write(path, entries, [b"c" * (-hole % 4096)])
    hole += -hole % 4096
    assert content[hole:] == bytes(4), content[hole - 18:]
    with open(path, "wb") as out:
        out.write(content[:hole])
        out.truncate(len(content))


def with_hole_at_end(path, small):
    with open(path, "wb") as out:
        out.write(open(small, "rb").read())
        out.truncate(out.tell() + 40 * 1024)


def with_text_after(path, small, length):
    with open(path, "wb") as out:
        out.write(open(small, "rb").read() + b"x" * length)


def sparse(path):
    """Rewrites path with its pages of zeros left as holes."""
    content = open(path, "rb").read()
    with open(path, "wb") as out:
        for page in range(0, len(content), 4096):
            chunk = content[page:page + 4096]
            if chunk.count(0) == len(chunk):
                out.seek(len(chunk), os.SEEK_CUR)
            else:
                out.write(chunk)
        out.truncate(len(content))


def out_of_order(path):
    content = write(path, [("a.txt", b"first\n"), ("big.bin", bytes(40 * MIB)), ("c.txt", b"last\n")])
    end, directory = directory_offset(content)
    records = []
    at = directory
    while at < end:
        name, extra, comment = struct.unpack_from("<HHH", content, at + 28)
        length = 46 + name + extra + comment
        records.append(content[at:at + length])
        at += length
    assert len(records) == 3
    with open(path, "wb") as out:
        out.write(content[:directory] + records[0] + records[2] + records[1] + content[end:])
    sparse(path)


def reversed_directory(path, count):
    headers = bytearray()
    records = []
    for index in range(count):
        name = b"%07d" % index
        at = len(headers)
        headers += struct.pack("<IHHHHHIIIHH", 0x04034B50, 10, 0, 0, 0, 0x21, 0, 0, 0, len(name), 0) + name
        records.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 10, 0, 0, 0, 0x21, 0, 0, 0, len(name), 0, 0,
                                   0, 0, 0, at) + name)
    directory = b"".join(reversed(records))
    end = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, len(directory), len(headers))
    end += struct.pack("<IIQI", 0x07064B50, 0, len(headers) + len(directory), 1)
    end += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, len(directory), len(headers), 0)
    with open(path, "wb") as out:
        out.write(bytes(headers) + directory + end)


def main(directory, *only):
    if only:
        reversed_directory(os.path.join(directory, "reversed.zip"), int(only[1]))
        return
    write(os.path.join(directory, "three-mib.zip"), [("data.bin", data(3 * MIB + 200000))])
    straddling(os.path.join(directory, "straddle-record.zip"), second_record_field)
    straddling(os.path.join(directory, "straddle-end.zip"), lambda content: directory_offset(content)[0] + 16)
    with_hole_before_end(os.path.join(directory, "hole-before-end.zip"))
    with_field_in_hole(os.path.join(directory, "field-in-hole.zip"))
    write(os.path.join(directory, "small.zip"), [("a.txt", b"first\n"), ("b.txt", b"second\n")])
    with_hole_at_end(os.path.join(directory, "hole-at-end.zip"), os.path.join(directory, "small.zip"))
    with_text_after(os.path.join(directory, "small-far-end.zip"), os.path.join(directory, "small.zip"),
                    512 * 1024 - 32)
    out_of_order(os.path.join(directory, "out-of-order.zip"))


main(*sys.argv[1:])
