#!/usr/bin/env python3
"""zip_listing.py FILE: what Python's zipfile reads of every entry of a ZIP
file, without reading its data: one line an entry, with its local header's
extra field (a marker block at its end left out) but not where it stands,
the directory record's extra field without its ZIP64 block (which holds
where the header stands, in some), then the archive comment. A file zipfile refuses is one line, "refused"
and the kind of error."""
import struct
import sys
import zipfile

MARKER = b"\xfe\xca\x00\x00"


def without_zip64(extra):
    kept, cursor = b"", 0
    while cursor + 4 <= len(extra):
        block_id, size = struct.unpack_from("<HH", extra, cursor)
        if block_id != 0x0001:
            kept += extra[cursor:cursor + 4 + size]
        cursor += 4 + size
    return kept + extra[cursor:]


def main(path):
    try:
        archive = zipfile.ZipFile(path)
    except Exception as error:  # every refusal alike: the kind is what matters
        print("refused:", type(error).__name__)
        return
    with open(path, "rb") as raw:
        for info in archive.infolist():
            raw.seek(info.header_offset + 26)
            name_length, extra_length = struct.unpack("<HH", raw.read(4))
            raw.seek(info.header_offset + 30 + name_length)
            local_extra = raw.read(extra_length)
            if local_extra.endswith(MARKER):
                local_extra = local_extra[:-4]
            print(info.orig_filename.encode("utf-8", "surrogateescape").hex(), info.CRC, info.compress_size,
                  info.file_size, info.compress_type, info.date_time, info.flag_bits, info.create_system,
                  info.create_version, info.extract_version, info.external_attr, info.internal_attr,
                  info.comment.hex(), without_zip64(info.extra).hex(), local_extra.hex())
    print("comment:", archive.comment.hex())


main(sys.argv[1])
