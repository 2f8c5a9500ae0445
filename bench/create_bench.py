#!/usr/bin/env python3
"""create_bench.py MOLVANE_ARCHIVE [ROUNDS] [SCRATCH]

Archives two trees with `molvane-archive create` (level 6, one thread per
processor), `zip -r -X -q` (its default level, 6) and `7z a -tzip -mmt`
(its default level), in interleaved rounds, and prints a markdown table of
the median wall time, CPU time, peak memory (maximum resident set size) and
size of each, with the ratios to zip. The trees are copied into a scratch
directory (by default one in /dev/shm, a tmpfs) so that no disk counts:
source text (/usr/include) and shared libraries (the regular files matching
*.so* under /usr/lib/<multiarch>, links followed). The machine's load
average is printed before and after, since others may share it. Every
archive is read back with unzip -tqq once. Everything is removed at the
end."""
import glob
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def copy_text_tree(scratch):
    tree = os.path.join(scratch, "text")
    shutil.copytree("/usr/include", tree, symlinks=True)
    return tree


def copy_library_tree(scratch):
    tree = os.path.join(scratch, "libraries")
    os.mkdir(tree)
    multiarch = subprocess.run(["gcc", "-print-multiarch"], capture_output=True, text=True).stdout.strip()
    for path in sorted(glob.glob("/usr/lib/%s/*.so*" % (multiarch or "*"))):
        if os.path.isfile(path):
            shutil.copyfile(path, os.path.join(tree, os.path.basename(path)))
    return tree


def tree_size(tree):
    total = 0
    for root, _dirs, files in os.walk(tree):
        for name in files:
            path = os.path.join(root, name)
            if not os.path.islink(path):
                total += os.path.getsize(path)
    return total


def run(command, cwd):
    """Wall seconds, CPU seconds and peak RSS (KiB) of one child."""
    start = time.monotonic()
    child = subprocess.Popen(command, cwd=cwd, stdout=subprocess.DEVNULL)
    _pid, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    if status != 0:
        sys.exit("failed: %s" % " ".join(command))
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def tools(tool, out):
    listed = [("create", lambda tree: [tool, "create", "-o", out, tree])]
    if shutil.which("zip"):
        listed.append(("zip -r -X", lambda tree: ["zip", "-r", "-X", "-q", out, os.path.basename(tree)]))
    if shutil.which("7z"):
        listed.append(("7z -mmt", lambda tree: ["7z", "a", "-tzip", "-mmt", "-bd", "-bso0", out,
                                                 os.path.basename(tree)]))
    return listed


def main():
    tool = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    base = sys.argv[3] if len(sys.argv) > 3 else ("/dev/shm" if os.path.isdir("/dev/shm") else None)
    scratch = tempfile.mkdtemp(prefix="create-bench.", dir=base)
    try:
        print("processors: %d; load average before: %s" % (os.cpu_count(), " ".join("%.2f" % x for x in os.getloadavg())))
        trees = [("source text", copy_text_tree(scratch)), ("shared libraries", copy_library_tree(scratch))]
        out = os.path.join(scratch, "out.zip")
        print()
        print("| tree | tool | wall s | CPU s | max RSS MiB | size MiB | wall / zip's | size / zip's |")
        print("|---|---|---|---|---|---|---|---|")
        for label, tree in trees:
            results = {}
            sizes = {}
            for _round in range(rounds):
                for name, command in tools(tool, out):
                    if os.path.exists(out):
                        os.unlink(out)
                    results.setdefault(name, []).append(run(command(tree), os.path.dirname(tree)))
                    if name not in sizes:
                        subprocess.run(["unzip", "-tqq", out], check=True, stdout=subprocess.DEVNULL)
                    sizes[name] = os.path.getsize(out)
            zip_wall = statistics.median(r[0] for r in results["zip -r -X"]) if "zip -r -X" in results else None
            for name, runs in results.items():
                wall = statistics.median(r[0] for r in runs)
                cpu = statistics.median(r[1] for r in runs)
                rss = max(r[2] for r in runs) / 1024
                ratio = "%.3f (1/%.1f)" % (wall / zip_wall, zip_wall / wall) if zip_wall else "-"
                size_ratio = "%.3f" % (sizes[name] / sizes["zip -r -X"]) if zip_wall else "-"
                print("| %s, %.0f MiB | %s | %.2f | %.2f | %.1f | %.1f | %s | %s |" % (
                    label, tree_size(tree) / (1 << 20), name, wall, cpu, rss, sizes[name] / (1 << 20), ratio,
                    size_ratio))
        print()
        print("load average after: %s" % " ".join("%.2f" % x for x in os.getloadavg()))
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
