#!/usr/bin/env python3
"""zip_unmark.py MARKED ORIGINAL: exits 0 when MARKED, with its marker block
taken out of the first local header and every offset moved back by 4, is
ORIGINAL byte for byte; otherwise says where they first differ and exits 1.

A reading of its own, written apart from the tool's: the end records
searched from the end of the file back (bytes may follow them), the central directory record
by record, the ZIP64 block's fields in their fixed order. It reads in blocks, so that archives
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


def zip64_end(handle, end_at):
    """Where the ZIP64 end record is: its locator stands just before the end
    record and points at its signature. Bytes that only look like a locator
    point at none."""
    if end_at < 20:
        return None
    locator = read_at(handle, end_at - 20, 20)
    if locator[:4] != b"PK\x06\x07":
        return None
    zip64_at = struct.unpack_from("<Q", locator, 8)[0]
    return zip64_at if read_at(handle, zip64_at, 4) == b"PK\x06\x06" else None


def directory_of(handle, end_at):
    """(entries, size, offset) of the central directory, and where the end
    records begin."""
    end = read_at(handle, end_at, 22)
    count, directory_size, directory_at = struct.unpack_from("<HII", end, 10)
    zip64_at = zip64_end(handle, end_at)
    if zip64_at is None:
        return count, directory_size, directory_at, end_at
    count, directory_size, directory_at = struct.unpack_from("<QQQ", read_at(handle, zip64_at, 56), 32)
    return count, directory_size, directory_at, zip64_at


def signatures_back(handle, size):
    """Every end record signature's offset, from the end of the file back,
    read in blocks that overlap by three bytes."""
    end = size
    while end >= 4:
        begin = max(0, end - BLOCK)
        block = read_at(handle, begin, end - begin)
        at = block.rfind(b"PK\x05\x06")
        while at >= 0:
            yield begin + at
            at = block.rfind(b"PK\x05\x06", 0, at)
        end = begin + 3 if begin > 0 else 0


def end_records(handle, size):
    """The end record: the last one in the file whose central directory
    ends where the end records begin (bytes may follow its comment), else
    the last one whose comment ends the file."""
    exact = None
    for at in signatures_back(handle, size):
        if at + 22 > size:
            continue
        end = at + 22 + struct.unpack_from("<H", read_at(handle, at + 20, 2))[0]
        if end <= size:
            _, directory_size, directory_at, records_at = directory_of(handle, at)
            if directory_at + directory_size == records_at:
                return at
            if end == size and exact is None:
                exact = at
    if exact is None:
        fail("no end record")
    return exact


def zip64_offset(directory, cursor, plain, compressed, offset, disk):
    """Where a directory record's ZIP64 block holds the local header's
    offset, or None. Its fields stand in order (uncompressed size,
    compressed size, offset, disk), each where its own field is full; a
    block of 24 or 28 bytes longer than those holds every one."""
    name_length, extra_length = struct.unpack_from("<HH", directory, cursor + 28)
    full = [plain == 0xFFFFFFFF, compressed == 0xFFFFFFFF, offset == 0xFFFFFFFF]
    needed = 8 * sum(full) + 4 * (disk == 0xFFFF)
    extra = cursor + 46 + name_length
    while extra + 4 <= cursor + 46 + name_length + extra_length:
        block_id, block_size = struct.unpack_from("<HH", directory, extra)
        if block_id == 1:
            every = block_size > needed and block_size in (24, 28)
            if not (full[2] or every):
                return None
            return extra + 4 + (16 if every else 8 * (full[0] + full[1]))
        extra += 4 + block_size
    return None


def moved_fields(handle, size):
    """(offset in MARKED, width, value there, what else the original may
    hold) of every field that marking moved."""
    fields = []
    end_at = end_records(handle, size)
    end = read_at(handle, end_at, 22)
    _, directory_size, directory_at, _ = directory_of(handle, end_at)
    zip64_at = zip64_end(handle, end_at)
    plain_directory_at = struct.unpack_from("<I", end, 16)[0]
    if zip64_at is not None:
        fields.append((end_at - 20 + 8, 8, zip64_at, None))
        fields.append((zip64_at + 48, 8, directory_at, None))
    if plain_directory_at != 0xFFFFFFFF:
        fields.append((end_at + 16, 4, plain_directory_at, None))
    elif zip64_at is not None and directory_at - 4 < 0xFFFFFFFF:
        # Where the edit pushed the directory past 4 GiB, the 32-bit field
        # fills up: the original may hold the real offset there.
        fields.append((end_at + 16, 4, 0xFFFFFFFF + 4, directory_at - 4))
    directory = read_at(handle, directory_at, directory_size)
    cursor = 0
    while cursor < directory_size:  # the count may have wrapped at 16 bits
        (signature, compressed, plain, name_length, extra_length, comment_length, disk, offset) = struct.unpack_from(
            "<I16xIIHHHH6xI", directory, cursor)
        if signature != 0x02014B50:
            fail("no directory record at %d" % (directory_at + cursor))
        if offset not in (0, 0xFFFFFFFF):
            fields.append((directory_at + cursor + 42, 4, offset, None))
        at = zip64_offset(directory, cursor, plain, compressed, offset, disk)
        if at is not None:
            value = struct.unpack_from("<Q", directory, at)[0]
            if value != 0:
                fields.append((directory_at + at, 8, value, None))
        cursor += 46 + name_length + extra_length + comment_length
    return sorted(fields)


def hole_ahead(handle, position, length):
    """Whether [position, position + length) of the file is a hole."""
    try:
        return os.lseek(handle.fileno(), position, os.SEEK_DATA) >= position + length
    except OSError:
        return False  # no data after position at all: ENXIO, or no hole support


def original_field(original, at, width):
    return int.from_bytes(read_at(original, at, width), "little")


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
        fields = [field for field in moved_fields(marked, size) if field[0] >= marker_at]
        position = marker_at + 4
        while position < size:
            if (position + BLOCK < size and hole_ahead(marked, position, BLOCK) and
                    hole_ahead(original, position - 4, BLOCK)):
                position += BLOCK  # zeros on both sides
                continue
            marked.seek(position)
            original.seek(position - 4)
            block = bytearray(marked.read(BLOCK))
            for at, width, value, other in fields:
                back = value - 4
                if other is not None and original_field(original, at - 4, width) == other:
                    back = other
                for index, byte in enumerate(back.to_bytes(width, "little")):
                    if position <= at + index < position + len(block):
                        block[at + index - position] = byte
            expected = read_at(original, position - 4, len(block))
            if bytes(block) != expected:
                index = next(i for i in range(len(block)) if block[i] != expected[i])
                fail("differs at byte %d of the original" % (position - 4 + index))
            position += len(block)


main(*sys.argv[1:])
