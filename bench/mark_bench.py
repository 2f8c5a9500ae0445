#!/usr/bin/env python3
"""mark_bench.py WORK_DIR MOLVANE_ARCHIVE [ROUNDS]

Marks two archives side by side with cp of the same file, in interleaved
rounds, and prints a markdown table for each of wall time, CPU time and peak
memory (maximum resident set size), with the ratios to cp and to cp + sync:
a 1 GiB archive of four stored entries of generated data, and one of 70,000
small entries, whose central directory is what marking walks. Everything is
removed at the end."""
import os
import shutil
import statistics
import subprocess
import sys
import time
import zipfile

GIB = 1 << 30
ENTRY = GIB // 4


def make_archive(path):
    block = bytes((n * 2654435761 >> 13) & 0xFF for n in range(1 << 20))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
        for entry in range(4):
            with archive.open(zipfile.ZipInfo("part%d.bin" % entry, (2026, 1, 1, 0, 0, 0)), "w") as out:
                for _ in range(ENTRY // len(block)):
                    out.write(block)


def make_many(path):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
        for number in range(70000):
            archive.writestr(zipfile.ZipInfo("e/%05d" % number, (2026, 1, 1, 0, 0, 0)), b"%d\n" % number)


def measure(argv, report):
    """Wall seconds, peak KiB and CPU seconds of one run, as GNU time sees
    them: from a small process, so that no copy of this interpreter's
    memory counts against the program measured. The wall time is taken
    here, finer than time's hundredths."""
    started = time.perf_counter()
    subprocess.run(["/usr/bin/time", "-f", "%M %U %S", "-o", report] + argv, check=True)
    wall = time.perf_counter() - started
    peak, user, system = open(report).read().split()[-3:]
    return wall, int(peak), float(user) + float(system)


def bench(work, tool, original, rounds, title):
    copy = os.path.join(work, "copy.zip")
    marked = os.path.join(work, "marked.app")
    results = {name: [] for name in ("cp", "cp + sync", "mark -o", "mark in place")}
    names = list(results)
    for round_number in range(rounds):
        # Each round starts with another run: the kernel's reclaim of the
        # page cache, which a run may have to pay for, falls on each alike.
        for name in names[round_number % 4:] + names[:round_number % 4]:
            for leftover in (copy, marked):
                if os.path.exists(leftover):
                    os.unlink(leftover)
            subprocess.run(["sync"], check=True)
            time.sleep(0.5)
            report = os.path.join(work, "time.txt")
            if name == "cp":
                results[name].append(measure(["cp", original, copy], report))
            elif name == "cp + sync":
                results[name].append(measure(["sh", "-c", 'cp "$0" "$1" && sync "$1"', original, copy], report))
            elif name == "mark -o":
                results[name].append(measure([tool, "mark", "-o", marked, original], report))
            else:
                subprocess.run(["cp", original, copy], check=True)
                subprocess.run(["sync"], check=True)
                results[name].append(measure([tool, "mark", copy], report))
    median = {name: (statistics.median(run[0] for run in runs), statistics.median(run[2] for run in runs),
                     max(run[1] for run in runs) / 1024) for name, runs in results.items()}
    print("%s, %d interleaved rounds, medians; mark writes the file to disk (fsync) before it renames it, cp does "
          "not, cp + sync does." % (title, rounds))
    print()
    print("| run | wall s | wall / cp | wall / cp + sync | CPU s | max RSS MiB |")
    print("|---|---|---|---|---|---|")
    for name, (wall, cpu, rss) in median.items():
        print("| %s | %.3f | %.2f | %.2f | %.3f | %.1f |" % (name, wall, wall / median["cp"][0],
                                                          wall / median["cp + sync"][0], cpu, rss))
    print()


def main(work, tool, rounds=5):
    rounds = int(rounds)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    try:
        big = os.path.join(work, "big.zip")
        make_archive(big)
        bench(work, tool, big, rounds, "1 GiB archive (4 stored entries)")
        os.unlink(big)
        many = os.path.join(work, "many.zip")
        make_many(many)
        bench(work, tool, many, rounds, "Archive of 70,000 small entries (6.4 MiB)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


main(*sys.argv[1:])
