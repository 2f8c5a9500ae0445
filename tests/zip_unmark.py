#!/usr/bin/env python3
"""zip_unmark.py MARKED ORIGINAL: exits 0 when MARKED, with its marker block
taken out of the first local header and every offset moved back by 4, is
ORIGINAL byte for byte; otherwise says where they first differ and exits 1.

A reading of its own, written apart from the tool's: the end records from
the end of the file, the central directory record by record, the ZIP64
block's fields in their fixed order. It reads in blocks, so that archives
of many GiB (sparse ones among them) cost little memory."""
import os
import struct
import sys

BLOCK = 16 << 20


def fail(message):
    print(message)
    sys.exit(1)


def read_at(handle, offset, length):
    handle.seek(offset)
    return handle.read(length)


def end_records(handle, size):
    tail_at = max(0, size - 22 - 0xFFFF)
    tail = read_at(handle, tail_at, size - tail_at)
    at = tail.rfind(b"PK\x05\x06")
    while at >= 0 and tail_at + at + 22 + struct.unpack_from("<H", tail, at + 20)[0] != size:
        at = tail.rfind(b"PK\x05\x06", 0, at)
    if at < 0:
        fail("no end record")
    return tail_at + at


def moved_fields(handle, size):
    """(offset in MARKED, width, value there) of every field that marking moved."""
    fields = []
    end_at = end_records(handle, size)
    end = read_at(handle, end_at, 22)
    directory_size, directory_at = struct.unpack_from("<II", end, 12)
    count = struct.unpack_from("<H", end, 10)[0]
    locator = read_at(handle, end_at - 20, 20) if end_at >= 20 else b""
    if locator[:4] == b"PK\x06\x07":
        zip64_at = struct.unpack_from("<Q", locator, 8)[0]
        fields.append((end_at - 20 + 8, 8, zip64_at))
        record = read_at(handle, zip64_at, 56)
        count, directory_size, directory_at = struct.unpack_from("<QQQ", record, 32)
        fields.append((zip64_at + 48, 8, directory_at))
    if struct.unpack_from("<I", end, 16)[0] != 0xFFFFFFFF:
        fields.append((end_at + 16, 4, struct.unpack_from("<I", end, 16)[0]))
    directory = read_at(handle, directory_at, directory_size)
    cursor = 0
    for _ in range(count):
        (signature, compressed, plain, name_length, extra_length, comment_length, disk, offset) = struct.unpack_from(
            "<I16xIIHHHH6xI", directory, cursor)
        if signature != 0x02014B50:
            fail("no directory record at %d" % (directory_at + cursor))
        field = (directory_at + cursor + 42, 4, offset)
        if offset == 0xFFFFFFFF:
            extra = cursor + 46 + name_length
            while extra < cursor + 46 + name_length + extra_length:
                block_id, block_size = struct.unpack_from("<HH", directory, extra)
                if block_id == 1:
                    at = extra + 4 + 8 * ((plain == 0xFFFFFFFF) + (compressed == 0xFFFFFFFF))
                    field = (directory_at + at, 8, struct.unpack_from("<Q", directory, at)[0])
                extra += 4 + block_size
        if field[2] != 0:
            fields.append(field)
        cursor += 46 + name_length + extra_length + comment_length
    return sorted(fields)


def hole_ahead(handle, position, length):
    """Whether [position, position + length) of the file is a hole."""
    try:
        return os.lseek(handle.fileno(), position, os.SEEK_DATA) >= position + length
    except OSError:
        return False  # no data after position at all: ENXIO, or no hole support


def main(marked_path, original_path):
    with open(marked_path, "rb") as marked, open(original_path, "rb") as original:
        size = marked.seek(0, 2)
        if original.seek(0, 2) != size - 4:
            fail("sizes differ by %d, not 4" % (size - original.seek(0, 2)))
        header = read_at(marked, 0, 30)
        name_length, extra_length = struct.unpack_from("<HH", header, 26)
        marker_at = 30 + name_length + extra_length - 4
        if read_at(marked, marker_at, 4) != b"\xfe\xca\x00\x00":
            fail("no marker block at the end of the first extra field")
        first = bytearray(read_at(marked, 0, marker_at))
        struct.pack_into("<H", first, 28, extra_length - 4)
        if bytes(first) != read_at(original, 0, marker_at):
            fail("the first header differs")
        fields = [(at, width, value) for at, width, value in moved_fields(marked, size) if at >= marker_at]
        position = marker_at + 4
        while position < size:
            if (position + BLOCK < size and hole_ahead(marked, position, BLOCK) and
                    hole_ahead(original, position - 4, BLOCK)):
                position += BLOCK  # zeros on both sides
                continue
            marked.seek(position)
            original.seek(position - 4)
            block = bytearray(marked.read(BLOCK))
            for at, width, value in fields:
                for index, byte in enumerate((value - 4).to_bytes(width, "little")):
                    if position <= at + index < position + len(block):
                        block[at + index - position] = byte
            expected = original.read(len(block))
            if bytes(block) != expected:
                index = next(i for i in range(len(block)) if block[i] != expected[i])
                fail("differs at byte %d of the original" % (position - 4 + index))
            position += len(block)


main(*sys.argv[1:])
