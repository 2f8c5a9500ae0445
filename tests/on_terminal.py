#!/usr/bin/env python3
"""on_terminal.py COMMAND [ARGS...]

Runs COMMAND with its standard error on a new pseudo-terminal (standard
input and output stay as they are), copies every byte it writes there to
standard output once it has ended, and exits with its exit status, or 128
plus the signal that ended it."""
import os
import subprocess
import sys


def main():
    master, slave = os.openpty()
    child = subprocess.Popen(sys.argv[1:], stderr=slave)
    os.close(slave)
    written = bytearray()
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the last holder of the other side closed it
            break
        if not chunk:
            break
        written += chunk
    status = child.wait()
    sys.stdout.buffer.write(written)
    sys.exit(status if status >= 0 else 128 - status)


main()
