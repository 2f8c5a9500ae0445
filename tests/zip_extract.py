#!/usr/bin/env python3
"""zip_extract.py ARCHIVE DIR: extracts ARCHIVE into DIR with Python's
zipfile, as an independent reader of what create writes: every CRC is
checked as the data is read (zipfile checks it at each entry's end),
directories made, files written with their execute bits,
and symbolic links (Unix mode S_IFLNK in the external attributes) made as
links to the entry's data. Exits 1 with a line on what failed.

zip_extract.py --list ARCHIVE: reads every entry's data the same way, and
prints the entries' names, one a line."""
import os
import stat
import sys
import zipfile


def main():
    try:
        if sys.argv[1] == "--list":
            return list_entries(sys.argv[2])
        return extract(sys.argv[1], sys.argv[2])
    except zipfile.BadZipFile as error:
        print("cannot read it:", error)
        return 1


def list_entries(archive):
    with zipfile.ZipFile(archive) as zf:
        for info in zf.infolist():
            with zf.open(info) as data:
                while data.read(1 << 20):
                    pass
        names = [info.orig_filename.encode("cp437") if not info.flag_bits & 0x800 else info.filename.encode()
                 for info in zf.infolist()]
    sys.stdout.buffer.write(b"".join(name + b"\n" for name in names))
    return 0


def extract(archive, out):
    with zipfile.ZipFile(archive) as zf:
        for info in zf.infolist():
            mode = info.external_attr >> 16
            path = os.path.join(out.encode(), info.orig_filename.encode("cp437")
                                if not info.flag_bits & 0x800 else info.filename.encode())
            if stat.S_ISDIR(mode):
                os.makedirs(path, exist_ok=True)
            elif stat.S_ISLNK(mode):
                os.symlink(zf.read(info), path)
            elif stat.S_ISREG(mode):
                with open(path, "wb") as f, zf.open(info) as data:
                    while True:
                        chunk = data.read(1 << 20)
                        if not chunk:
                            break
                        f.write(chunk)
                os.chmod(path, stat.S_IMODE(mode))
            else:
                print("entry of no known kind:", repr(info.filename), oct(mode))
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
