#!/usr/bin/env python3
"""mark_bench.py WORK_DIR MOLVANE_ARCHIVE PEAK_MEMORY [ROUNDS [PARTS]]

Marks archives side by side with cp of the same file, in interleaved
rounds, and prints a markdown table for each of wall time, CPU time and peak
memory (maximum resident set size), with the ratios to cp and to cp + sync:
archives of 1 GiB and 5 GiB of stored entries, dense (generated data) and
sparse (entries of zeros whose blocks are holes), and ones of 70,000 and
500,000 small entries, whose central directory is what marking walks; and
check of the 500,000-entry archive beside unzip -l and Python's zipfile
listing it (against cat of the file, a pass over its bytes); and what
sparse files, end record look-alikes and a directory out of file order cost
(against a small file, zeros, and the same archive in order). Only the
first word picks a part: "all" (the default), "gib", "many" or "inputs" as
ROUNDS' companion PARTS. ROUNDS is 8 by default, or BENCH_ROUNDS where that
is set (half as many for the dense 5 GiB archive). The source is in
the page cache at the start of every run (read just before), as after it
was built. Every run is measured through PEAK_MEMORY (bench/peak_memory.c).
The first line and the last say when, on how many cores and under what
load. Everything is removed at the end."""
import os
import shutil
import statistics
import struct
import subprocess
import sys
import time
import zipfile

sys.dont_write_bytecode = True  # nothing written into the source tree
from measured import machine_line, measure  # noqa: E402

MIB = 1 << 20
GIB = 1 << 30
ENTRY = GIB // 4


def make_archive(path, size, sparse=False):
    """Stored entries of 256 MiB each, size bytes of them: generated data,
    or zeros whose blocks are then made holes (fallocate --dig-holes)."""
    block = bytes(MIB) if sparse else bytes((n * 2654435761 >> 13) & 0xFF for n in range(MIB))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
        for entry in range(size // ENTRY):
            with archive.open(zipfile.ZipInfo("part%d.bin" % entry, (2026, 1, 1, 0, 0, 0)), "w",
                              force_zip64=True) as out:
                for _ in range(ENTRY // len(block)):
                    out.write(block)
    if sparse:
        subprocess.run(["fallocate", "--dig-holes", path], check=True)


def warm(path):
    """Reads the file's data (not its holes), so that it is in the page
    cache as just written."""
    with open(path, "rb") as source:
        at = 0
        while True:
            try:
                at = os.lseek(source.fileno(), at, os.SEEK_DATA)
            except OSError:
                return
            end = os.lseek(source.fileno(), at, os.SEEK_HOLE)
            while at < end:
                at += len(os.pread(source.fileno(), min(8 * MIB, end - at), at))


def make_many(path, count):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
        for number in range(count):
            archive.writestr(zipfile.ZipInfo("e/%06d" % number, (2026, 1, 1, 0, 0, 0)), b"%d\n" % number)


def bench(work, tool, peak, original, rounds, title):
    copy = os.path.join(work, "copy.zip")
    marked = os.path.join(work, "marked.app")
    replaced = ("cp + sync + mv", "mark in place")
    results = {name: [] for name in ("cp", "cp + sync", "mark -o") + replaced}
    names = list(results)
    for round_number in range(rounds):
        # Each round starts with another run: the kernel's reclaim of the
        # page cache, which a run may have to pay for, falls on each alike.
        turn = round_number % len(names)
        for name in names[turn:] + names[:turn]:
            for leftover in (copy, marked):
                if os.path.exists(leftover):
                    os.unlink(leftover)
            if name in replaced:
                subprocess.run(["cp", original, copy], check=True)
            subprocess.run(["sync"], check=True)
            warm(original)
            if name in replaced:
                warm(copy)
            time.sleep(0.5)
            if name == "cp":
                results[name].append(measure(peak, ["cp", original, copy]))
            elif name == "cp + sync":
                results[name].append(measure(peak, ["sh", "-c", 'cp "$0" "$1" && sync "$1"', original, copy]))
            elif name == "mark -o":
                results[name].append(measure(peak, [tool, "mark", "-o", marked, original]))
            elif name == "cp + sync + mv":
                # A rewrite in place as cp would make it: the copy, to disk,
                # renamed over the file, which is freed.
                results[name].append(measure(peak, ["sh", "-c",
                                                    'cp "$0" "$0.new" && sync "$0.new" && mv "$0.new" "$0"', copy]))
            else:
                results[name].append(measure(peak, [tool, "mark", copy]))
    median = {name: (statistics.median(run[0] for run in runs), statistics.median(run[2] for run in runs),
                     max(run[1] for run in runs) / 1024) for name, runs in results.items()}
    print("%s, %d interleaved rounds, medians; mark writes the file to disk (fsync) before it renames it, cp does "
          "not, cp + sync does; cp + sync + mv replaces a copy of the file as mark in place does." % (title, rounds))
    print()
    print("| run | wall s | wall / cp | wall / cp + sync | CPU s | max RSS MiB |")
    print("|---|---|---|---|---|---|")
    for name, (wall, cpu, rss) in median.items():
        print("| %s | %.3f | %.2f | %.2f | %.3f | %.1f |" % (name, wall, wall / median["cp"][0],
                                                          wall / median["cp + sync"][0], cpu, rss))
    print()


def interleaved(peak, runs, rounds, statuses=(0, 1), before=None):
    """Each run of runs (name: argv) once a round, the order turning;
    returns name: [(wall, peak KiB, CPU)]."""
    results = {name: [] for name in runs if shutil.which(runs[name][0])}
    names = list(results)
    for round_number in range(rounds):
        turn = round_number % len(names)
        for name in names[turn:] + names[:turn]:
            if before:
                before(name)
            results[name].append(measure(peak, runs[name], subprocess.DEVNULL, statuses))
    return results


def print_against(results, floor, title, rounds):
    """A table of medians, each wall time against the floor's."""
    print("%s, %d interleaved rounds, medians." % (title, rounds))
    print()
    print("| run | wall s | wall / %s | CPU s | max RSS MiB |" % floor)
    print("|---|---|---|---|---|")
    floor_wall = statistics.median(run[0] for run in results[floor])
    for name, measured in results.items():
        wall = statistics.median(run[0] for run in measured)
        print("| %s | %.4f | %.2f | %.4f | %.1f |" % (name, wall, wall / floor_wall,
                                                     statistics.median(run[2] for run in measured),
                                                     max(run[1] for run in measured) / 1024))
    print()


def bench_listing(tool, peak, original, rounds, title):
    """check of an unmarked archive, which plans the edit and so reads every
    directory record and local header, against a pass over the file's bytes
    and readers that read every directory record (their listings thrown
    away), interleaved."""
    runs = {"cat (every byte, once)": ["cat", original],
            "molvane-archive check (every record and local header)": [tool, "check", original],
            "unzip -l (every record, listed)": ["unzip", "-l", original],
            "Python zipfile (every record)": [sys.executable, "-c",
                                              "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).infolist()",
                                              original]}
    # check says of an unmarked archive that it is not one: status 1.
    results = interleaved(peak, runs, rounds, before=lambda name: warm(original))
    print_against(results, "cat (every byte, once)", title, rounds)


def write_entries_listed(path, count, reverse):
    """count empty stored entries, their central directory in file order or
    in reverse (ZIP64 end records)."""
    headers = bytearray()
    records = []
    for index in range(count):
        name = b"%07d" % index
        at = len(headers)
        headers += struct.pack("<IHHHHHIIIHH", 0x04034B50, 10, 0, 0, 0, 0x21, 0, 0, 0, len(name), 0) + name
        records.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 10, 0, 0, 0, 0x21, 0, 0, 0, len(name), 0, 0,
                                   0, 0, 0, at) + name)
    directory = b"".join(reversed(records) if reverse else records)
    end = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, len(directory), len(headers))
    end += struct.pack("<IIQI", 0x07064B50, 0, len(headers) + len(directory), 1)
    end += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, len(directory), len(headers), 0)
    with open(path, "wb") as out:
        out.write(bytes(headers) + directory + end)


def bench_inputs(work, tool, peak, rounds):
    """What an input costs against its bytes: check of an 8 GiB sparse file
    (all hole) against a 1 MiB file; of 16 MiB of end record look-alikes
    against 16 MiB of zeros; mark -o of 500,000 entries whose directory runs
    in reverse file order against the same archive in order."""
    files = {name: os.path.join(work, name) for name in ("sparse.bin", "small.bin", "look.bin", "zeros.bin",
                                                          "ordered.zip", "reversed.zip")}
    with open(files["sparse.bin"], "wb") as out:
        out.truncate(8 * GIB)
    with open(files["small.bin"], "wb") as out:
        out.write(os.urandom(MIB))
    with open(files["look.bin"], "wb") as out:
        out.write(b"PK\x05\x06" * (4 * MIB))
    with open(files["zeros.bin"], "wb") as out:
        out.write(bytes(16 * MIB))
    write_entries_listed(files["ordered.zip"], 500000, False)
    write_entries_listed(files["reversed.zip"], 500000, True)
    for title, floor, runs in (
            ("check of an 8 GiB sparse file against a 1 MiB file", "1 MiB file",
             {"1 MiB file": [tool, "check", files["small.bin"]], "8 GiB sparse": [tool, "check", files["sparse.bin"]]}),
            ("check of 16 MiB of end record look-alikes against 16 MiB of zeros", "16 MiB of zeros",
             {"16 MiB of zeros": [tool, "check", files["zeros.bin"]],
              "16 MiB of look-alikes": [tool, "check", files["look.bin"]]})):
        for name in runs:
            warm(runs[name][2])
        print_against(interleaved(peak, runs, rounds), floor, title, rounds)
    marked = os.path.join(work, "marked.app")

    def fresh(name):
        if os.path.exists(marked):
            os.unlink(marked)
        warm(files["ordered.zip"] if name == "in file order" else files["reversed.zip"])

    runs = {"in file order": [tool, "mark", "-o", marked, files["ordered.zip"]],
            "in reverse file order": [tool, "mark", "-o", marked, files["reversed.zip"]]}
    print_against(interleaved(peak, runs, rounds, (0,), fresh), "in file order",
                  "mark -o of 500,000 entries, the directory in file order and in reverse", rounds)
    for path in list(files.values()) + [marked]:
        if os.path.exists(path):
            os.unlink(path)


def main(work, tool, peak, rounds=os.environ.get("BENCH_ROUNDS") or 8, parts="all"):
    rounds = int(rounds)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    try:
        print("Marking benchmark: %s." % machine_line())
        print()
        start = measure(peak, [tool, "--version"], subprocess.DEVNULL)
        print("The tool's own start (`molvane-archive --version`, its shared libraries mapped and relocated) "
              "takes %.1f MiB of the max RSS below." % (start[1] / 1024))
        print()
        big = os.path.join(work, "big.zip")
        for size, sparse, title, size_rounds in (
                (GIB, False, "1 GiB archive (4 stored entries of generated data)", rounds),
                (GIB, True, "Sparse 1 GiB archive (4 stored entries of zeros, all holes)", rounds),
                (5 * GIB, False, "5 GiB archive (20 stored entries of generated data, ZIP64)", max(1, rounds // 2)),
                (5 * GIB, True, "Sparse 5 GiB archive (20 stored entries of zeros, all holes, ZIP64)", rounds)):
            if parts not in ("all", "gib"):
                break
            make_archive(big, size, sparse)
            bench(work, tool, peak, big, size_rounds, title)
            os.unlink(big)
        if parts in ("all", "inputs"):
            bench_inputs(work, tool, peak, rounds)
        many = os.path.join(work, "many.zip")
        for count, title in ((70000, "Archive of 70,000 small entries (%.1f MiB)"),
                             (500000, "Archive of 500,000 small entries (%.1f MiB)")):
            if parts not in ("all", "many"):
                break
            make_many(many, count)
            bench(work, tool, peak, many, rounds, title % (os.path.getsize(many) / MIB))
            if count == 500000:
                bench_listing(tool, peak, many, rounds, "Listing the archive of 500,000 small entries")
            os.unlink(many)
        print("Marking benchmark done: %s." % machine_line())
    finally:
        shutil.rmtree(work, ignore_errors=True)


main(*sys.argv[1:])
