#!/usr/bin/env python3
"""Writes the seed corpus: one small input per outcome of the archive check."""
import pathlib
import struct
import sys

MARKER = 0xCAFE


def block(header_id, size, data=b""):
    return struct.pack("<HH", header_id, size) + data


def header(name=b"a", extra=b"", rest=b"", signature=b"PK\x03\x04", name_length=None, extra_length=None):
    fixed = b"\x0a\x00" + bytes(20)  # version needed 1.0, then zeros
    lengths = struct.pack("<HH", len(name) if name_length is None else name_length,
                          len(extra) if extra_length is None else extra_length)
    return signature + fixed + lengths + name + extra + rest


SEEDS = {
    "empty": b"",
    "short-34-bytes": header(name=b"", extra=block(MARKER, 0)),
    "accepted-35-bytes": header(extra=block(MARKER, 0)),
    "bad-signature": header(extra=block(MARKER, 0), signature=b"PK\x05\x06"),
    "signature-reversed": header(extra=block(MARKER, 0), signature=b"\x04\x03KP"),
    "extra-beyond-bytes": header(extra=block(MARKER, 0), extra_length=5),
    "extra-length-3": header(name=b"name.txt", extra=b"\xfe\xca\x00", rest=b"tail"),
    "no-marker": header(name=b"main.txt", extra=block(0x5455, 5, bytes(5)), rest=b"data"),
    "walk-overshoots": header(extra=block(1, 100) + block(MARKER, 0), rest=bytes(100)),
    "marker-first": header(name=b"main.txt", extra=block(MARKER, 0) + block(1, 2, b"xy")),
    "marker-later": header(name=b"main.txt", extra=block(0x5455, 5, bytes(5)) + block(MARKER, 2, b"ok")),
    "marker-last": header(extra=block(1, 0) + block(0x7875, 3, bytes(3)) + block(MARKER, 0)),
    "marker-size-past-end": header(extra=block(MARKER, 0xFFFF)),
    "marker-in-name-only": header(name=block(MARKER, 0), extra=block(1, 0)),
    "lengths-65535": header(name=bytes(16), name_length=0xFFFF, extra_length=0xFFFF),
    "full-read-marker-at-end": header(name=bytes(0xFFFF - 34), extra=block(MARKER, 0)),
    "full-read-one-past": header(name=bytes(0xFFFF - 34), extra=block(MARKER, 0), extra_length=5),
    "longer-than-read": header(extra=block(MARKER, 0), rest=bytes(70000)),
}


def main():
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent / "corpus")
    out.mkdir(exist_ok=True)
    for name, data in SEEDS.items():
        (out / name).write_bytes(data)


if __name__ == "__main__":
    main()
