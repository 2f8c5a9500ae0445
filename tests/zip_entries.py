#!/usr/bin/env python3
"""zip_entries.py FILE [PASSWORD]: one line for each entry of a ZIP file, in
central-directory order, with everything that marking must keep, then the
archive comment. The data is read back and tested; the local headers' extra
blocks are listed as a set (libzip writes them in an order of its own)
without the ZIP64 block, whose need depends on the sizes written, and
without the marker block."""
import hashlib
import struct
import sys
import zipfile

SKIPPED_BLOCKS = {0x0001, 0xCAFE}


def blocks(extra):
    found, cursor = [], 0
    while cursor + 4 <= len(extra):
        block_id, size = struct.unpack_from("<HH", extra, cursor)
        if block_id not in SKIPPED_BLOCKS:
            found.append("%04x:%s" % (block_id, extra[cursor + 4:cursor + 4 + size].hex()))
        cursor += 4 + size
    return ",".join(sorted(found))


def main(path, password=None):
    raw = open(path, "rb").read()
    archive = zipfile.ZipFile(path)
    if password:
        archive.setpassword(password.encode())
    bad = archive.testzip()
    if bad is not None:
        sys.exit("entry %s fails its CRC" % bad)
    in_file_order = sorted(archive.infolist(), key=lambda info: info.header_offset)
    print("file order:", [info.filename for info in in_file_order])
    for info in archive.infolist():
        at = info.header_offset
        name_length, extra_length = struct.unpack_from("<HH", raw, at + 26)
        local_extra = raw[at + 30 + name_length:at + 30 + name_length + extra_length]
        start = at + 30 + name_length + extra_length
        stored = hashlib.sha256(raw[start:start + info.compress_size]).hexdigest()
        encrypted = bool(info.flag_bits & 1)
        print(info.filename, info.CRC, info.compress_size, info.file_size, info.compress_type,
              info.date_time, encrypted, info.create_system, oct(info.external_attr >> 16),
              info.comment, "central[" + blocks(info.extra) + "]",
              "local[" + blocks(local_extra) + "]", stored)
    print("comment:", archive.comment)


main(*sys.argv[1:])
