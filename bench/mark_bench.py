#!/usr/bin/env python3
"""mark_bench.py WORK_DIR MOLVANE_ARCHIVE [ROUNDS]

Marks a 1 GiB archive side by side with cp of the same file, in interleaved
rounds, and prints a markdown table of wall time and peak memory (maximum
resident set size) for each, with the ratios to cp. The archive holds four
stored entries of generated data; everything is removed at the end."""
import os
import shutil
import statistics
import subprocess
import sys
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


def measure(argv, report):
    """Wall seconds, peak KiB and CPU seconds of one run, as GNU time sees
    them: from a small process, so that no copy of this interpreter's
    memory counts against the program measured."""
    subprocess.run(["/usr/bin/time", "-f", "%e %M %U %S", "-o", report] + argv, check=True)
    wall, peak, user, system = open(report).read().split()[-4:]
    return float(wall), int(peak), float(user) + float(system)


def main(work, tool, rounds=5):
    rounds = int(rounds)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    try:
        original = os.path.join(work, "big.zip")
        make_archive(original)
        copy = os.path.join(work, "copy.zip")
        marked = os.path.join(work, "marked.app")
        results = {name: [] for name in ("cp", "cp + sync", "mark -o", "mark in place")}
        for _ in range(rounds):
            for name in results:
                for leftover in (copy, marked):
                    if os.path.exists(leftover):
                        os.unlink(leftover)
                subprocess.run(["sync"], check=True)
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
        cp_wall = statistics.median(run[0] for run in results["cp"])
        cp_cpu = statistics.median(run[2] for run in results["cp"])
        print("1 GiB archive (4 stored entries), %d interleaved rounds, medians; mark writes the file to disk "
              "(fsync) before it renames it, cp does not, cp + sync does." % rounds)
        print()
        print("| run | wall s | wall / cp | CPU s | CPU / cp | max RSS MiB |")
        print("|---|---|---|---|---|---|")
        for name, runs in results.items():
            wall = statistics.median(run[0] for run in runs)
            cpu = statistics.median(run[2] for run in runs)
            rss = max(run[1] for run in runs) / 1024
            print("| %s | %.2f | %.2f | %.2f | %.2f | %.1f |" % (name, wall, wall / cp_wall, cpu, cpu / cp_cpu, rss))
    finally:
        shutil.rmtree(work, ignore_errors=True)


main(*sys.argv[1:])
