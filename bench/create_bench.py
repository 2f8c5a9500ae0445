#!/usr/bin/env python3
"""create_bench.py MOLVANE_ARCHIVE CREATE_FLOOR PEAK_MEMORY [options]

Measures `molvane-archive create` (level 6, one thread per processor)
against what the machine can do, on five kinds of tree: source text (a copy
of /usr/include), shared libraries (the regular files matching *.so* under
/usr/lib/<multiarch>, links followed), 100,000 small files of 1-4 KiB, one
2 GiB text file, and already-compressed files (.deb, .gz, .png, .xz; up to
640 MiB). It makes every tree itself, in a scratch directory (by default one
in /dev/shm, a tmpfs, so that no disk counts), and removes it at the end.

The floor is CREATE_FLOOR (bench/create_floor.c): create's work on one
thread and nothing more (the sorted walk; every file read, checksummed and
deflated at the same level in the same 4 MiB pieces). The limit for T
threads is the walk on one thread and the rest spread over T:
max(walk, rest / T). The fraction is the limit over create's time (1: at the
limit). `--jobs 1` is set beside the whole floor. The same floor with T
threads (the rest spread over T threads of one process, each taking the
next file, once the walk is done) shows what the machine gives such work in
one process: max(walk, that rest) over create's time is the fraction of
that ceiling.

Each tool runs in interleaved rounds, after one run of create and of the
floor on threads that is not counted; the tables give medians of wall and
CPU time, the largest peak memory (each child's maximum resident set size,
from wait4 in PEAK_MEMORY, bench/peak_memory.c, a small parent of its own),
and the machine's load average (uptime's first figure) around each tree, since others may share the machine. Every archive is read back
with unzip -tqq once.

Options:
  --rounds N        rounds of each tree (default 3; 0: the picture alone)
  --trees A,B       only these of text,libraries,small,big,compressed
  --scratch DIR     where the trees are made
  --others          zip -r -X and 7z -mmt on the same trees, with the ratios
  --picture FILE    time against threads for create, 7-Zip and zip on the
                    source text and the libraries, drawn as FILE (PNG) where
                    matplotlib is installed; the times are printed either way
  --picture-rounds N  rounds of each point of the picture (default 1)
"""
import argparse
import glob
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
from measured import machine_line, measure  # noqa: E402

PIECE = 4 << 20
# bench/peak_memory.c, as the command line names it.
PEAK_MEMORY = []


def remove_links_leading_out(tree):
    """Links whose target is missing or outside the tree: a copy of
    /usr/include keeps none (Debian 13's kernel headers link out of it)."""
    top = os.path.realpath(tree)
    for root, dirs, files in os.walk(tree):
        for name in dirs + files:
            path = os.path.join(root, name)
            if os.path.islink(path):
                target = os.path.realpath(path)
                if not os.path.exists(path) or os.path.commonpath([top, target]) != top:
                    os.unlink(path)


def make_text(tree):
    shutil.copytree("/usr/include", tree, symlinks=True)
    remove_links_leading_out(tree)


def make_libraries(tree):
    os.mkdir(tree)
    multiarch = subprocess.run(["gcc", "-print-multiarch"], capture_output=True, text=True).stdout.strip()
    for path in sorted(glob.glob("/usr/lib/%s/*.so*" % (multiarch or "*"))):
        if os.path.isfile(path):
            shutil.copyfile(path, os.path.join(tree, os.path.basename(path)))


def text_sample(limit):
    """Up to `limit` bytes of /usr/include's text, in a fixed order."""
    parts = []
    total = 0
    for root, dirs, files in os.walk("/usr/include"):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as source:
                    parts.append(source.read())
                total += len(parts[-1])
                if total >= limit:
                    return b"".join(parts)[:limit]
    return b"".join(parts)


def make_small(tree):
    """100,000 files of 1-4 KiB of text, 1,000 to a directory."""
    sample = text_sample(64 << 20)
    chooser = random.Random(40)
    for directory in range(100):
        inner = os.path.join(tree, "d%03d" % directory)
        os.makedirs(inner)
        for index in range(1000):
            length = chooser.randrange(1024, 4097)
            start = chooser.randrange(0, len(sample) - length)
            with open(os.path.join(inner, "f%04d.h" % index), "wb") as out:
                out.write(sample[start:start + length])


def make_big(tree):
    """One text file of 2 GiB: /usr/include's text again and again."""
    os.mkdir(tree)
    sample = text_sample(256 << 20)
    with open(os.path.join(tree, "text"), "wb") as out:
        left = 2 << 30
        while left > 0:
            out.write(sample[:left])
            left -= min(left, len(sample))


def make_compressed(tree):
    """Already-compressed files found on the machine, up to 640 MiB."""
    os.mkdir(tree)
    found = sorted(glob.glob("/var/cache/apt/archives/*.deb"))
    for root, dirs, files in os.walk("/usr/share"):
        dirs.sort()
        found += [os.path.join(root, name) for name in sorted(files) if name.endswith((".gz", ".png", ".xz"))]
    total = 0
    for index, path in enumerate(found):
        if os.path.islink(path) or not os.path.isfile(path):
            continue
        shutil.copyfile(path, os.path.join(tree, "%06d-%s" % (index, os.path.basename(path))))
        total += os.path.getsize(path)
        if total >= 640 << 20:
            break


TREES = [
    ("text", "source text", make_text),
    ("libraries", "shared libraries", make_libraries),
    ("small", "100,000 small files", make_small),
    ("big", "one 2 GiB text file", make_big),
    ("compressed", "compressed files", make_compressed),
]


def tree_size(tree):
    files = 0
    total = 0
    for root, _dirs, names in os.walk(tree):
        for name in names:
            path = os.path.join(root, name)
            if not os.path.islink(path):
                files += 1
                total += os.path.getsize(path)
    return files, total


def load():
    return os.getloadavg()[0]


def run(command, cwd=None):
    """Wall seconds, CPU seconds, peak RSS (KiB) and output of one child,
    measured by a small parent of its own (measured.py)."""
    with tempfile.TemporaryFile() as output:
        try:
            wall, rss, cpu = measure(PEAK_MEMORY[0], command, output=output, cwd=cwd)
        except RuntimeError:
            sys.exit("failed: %s" % " ".join(command))
        output.seek(0)
        return {"wall": wall, "cpu": cpu, "rss": rss, "output": output.read()}


def floor_parts(output):
    fields = output.decode().split()
    values = dict(zip(fields[0::2], fields[1::2]))
    return float(values["walk"]), float(values["work"])


def median(runs, key):
    return statistics.median(r[key] for r in runs)


def measure_tree(args, tree, out, threads):
    """Interleaved rounds of create, create --jobs 1, the floor (on one
    thread and on the machine's) and, with --others, zip and 7z. Returns the
    runs of each, by name."""
    commands = [
        ("create", [args.tool, "create", "--jobs", str(threads), "-o", out, tree]),
        ("create --jobs 1", [args.tool, "create", "--jobs", "1", "-o", out, tree]),
        ("floor", [args.floor, "6", tree]),
        ("floor on threads", [args.floor, "6", tree, str(threads)]),
    ]
    if args.others and shutil.which("zip"):
        commands.append(("zip -r -X", ["zip", "-r", "-X", "-q", out, os.path.basename(tree)]))
    if args.others and shutil.which("7z"):
        commands.append(("7z -mmt", ["7z", "a", "-tzip", "-mmt", "-bd", "-bso0", out, os.path.basename(tree)]))
    runs = {}
    sizes = {}
    # One run of each command on every thread first, not counted: the
    # first after the trees are made pays for what making them left behind.
    for name, command in commands:
        if name in ("create", "floor on threads"):
            if os.path.exists(out):
                os.unlink(out)
            run(command, os.path.dirname(tree))
    for _round in range(args.rounds):
        for name, command in commands:
            if os.path.exists(out):
                os.unlink(out)
            runs.setdefault(name, []).append(run(command, os.path.dirname(tree)))
            if not name.startswith("floor"):
                if name not in sizes:
                    subprocess.run(["unzip", "-tqq", out], check=True, stdout=subprocess.DEVNULL)
                sizes[name] = os.path.getsize(out)
    if os.path.exists(out):
        os.unlink(out)
    return runs, sizes


def threads_of_machine():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count()


def picture_times(args, trees, out, threads):
    """Median wall times of create, 7-Zip and zip for each thread count on
    the source text and the libraries."""
    counts = sorted({1, 2, 4, 8, threads})
    times = {}
    for key, label, tree in trees:
        if key not in ("text", "libraries"):
            continue
        tools = [("create", lambda n: [args.tool, "create", "--jobs", str(n), "-o", out, tree])]
        if shutil.which("7z"):
            tools.append(("7-Zip", lambda n: ["7z", "a", "-tzip", "-mmt=%d" % n, "-bd", "-bso0", out,
                                               os.path.basename(tree)]))
        if shutil.which("zip"):
            tools.append(("zip", lambda n: ["zip", "-r", "-X", "-q", out, os.path.basename(tree)]))
        for name, command in tools:
            for count in counts if name != "zip" else [1]:
                walls = []
                for _round in range(args.picture_rounds):
                    if os.path.exists(out):
                        os.unlink(out)
                    walls.append(run(command(count), os.path.dirname(tree))["wall"])
                times[(label, name, count)] = statistics.median(walls)
    return counts, times


SYSTEM_PYTHON = "/usr/bin/python3"


def draw(path, counts, times):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as pyplot
    except ImportError:
        # Debian's python3-matplotlib serves the system's Python alone.
        if os.path.realpath(sys.executable) != os.path.realpath(SYSTEM_PYTHON) and os.path.exists(SYSTEM_PYTHON):
            drawn = subprocess.run([SYSTEM_PYTHON, __file__, "--draw", path], input=json.dumps(
                {"counts": counts, "times": [[label, name, count, time] for (label, name, count), time in times.items()]}),
                text=True)
            if drawn.returncode == 0:
                return
        print("\n(matplotlib is not installed: no picture drawn)")
        return
    labels = sorted({label for label, _name, _count in times})
    figure, axes = pyplot.subplots(1, len(labels), figsize=(5.5 * len(labels), 4))
    if len(labels) == 1:
        axes = [axes]
    for axis, label in zip(axes, labels):
        for name, style in (("create", "o-"), ("7-Zip", "s-"), ("zip", "--")):
            if name == "zip" and (label, name, 1) in times:
                axis.plot(counts, [times[(label, name, 1)]] * len(counts), style, label="zip -r (one thread)")
            elif (label, name, counts[0]) in times:
                axis.plot(counts, [times[(label, name, count)] for count in counts], style, label=name)
        axis.set_title(label)
        axis.set_xlabel("threads")
        axis.set_ylabel("wall time, s")
        axis.set_yscale("log")
        axis.set_xticks(counts)
        axis.grid(True, which="both", alpha=0.3)
        axis.legend()
    figure.tight_layout()
    figure.savefig(path, dpi=96)
    print("\npicture: %s" % path)


def print_tables(args, trees, out, threads):
    """The table against the floor and, with --others, the one against zip
    and 7-Zip."""
    print()
    print("| tree | files, MiB | create s | CPU s | peak RSS MiB | floor: walk + rest s | limit s (%d threads) "
          "| fraction of the limit | rest on %d threads s | fraction of that ceiling | `--jobs 1` s "
          "| `--jobs 1` / floor | size MiB | load |" % (threads, threads))
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    others = []
    for key, label, tree in trees:
        before = load()
        runs, sizes = measure_tree(args, tree, out, threads)
        after = load()
        files, total = tree_size(tree)
        walk = statistics.median(floor_parts(r["output"])[0] for r in runs["floor"])
        rest = statistics.median(floor_parts(r["output"])[1] for r in runs["floor"])
        limit = max(walk, rest / threads)
        rest_on_threads = statistics.median(floor_parts(r["output"])[1] for r in runs["floor on threads"])
        ceiling = max(walk, rest_on_threads)
        wall = median(runs["create"], "wall")
        one = median(runs["create --jobs 1"], "wall")
        rss = max(r["rss"] for name in ("create", "create --jobs 1") for r in runs[name]) / 1024
        print("| %s | %d, %.0f | %.3f | %.2f | %.0f | %.3f + %.3f | %.3f | %.2f | %.3f | %.2f | %.2f | %.2f | %.1f "
              "| %.1f-%.1f |"
              % (label, files, total / (1 << 20), wall, median(runs["create"], "cpu"), rss, walk, rest, limit,
                 limit / wall, rest_on_threads, ceiling / wall, one, one / (walk + rest), sizes["create"] / (1 << 20),
                 before, after))
        for name in ("zip -r -X", "7z -mmt"):
            if name in runs:
                others.append((label, name, runs[name], sizes[name], wall, sizes["create"]))
    if others:
        print()
        print("| tree | tool | wall s | CPU s | peak RSS MiB | size MiB | create's wall / its | create's size / its |")
        print("|---|---|---|---|---|---|---|---|")
        for label, name, its, size, create_wall, create_size in others:
            print("| %s | %s | %.2f | %.2f | %.0f | %.1f | %.3f | %.3f |" % (
                label, name, median(its, "wall"), median(its, "cpu"), max(r["rss"] for r in its) / 1024,
                size / (1 << 20), create_wall / median(its, "wall"), create_size / size))


def draw_from_input(path):
    """The picture from the times another Python measured (see draw)."""
    given = json.load(sys.stdin)
    times = {(label, name, count): time for label, name, count, time in given["times"]}
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        sys.exit(1)
    draw(path, given["counts"], times)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--draw":
        draw_from_input(sys.argv[2])
        return
    parser = argparse.ArgumentParser(usage=__doc__.splitlines()[0])
    parser.add_argument("tool")
    parser.add_argument("floor")
    parser.add_argument("peak_memory")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--trees", default=",".join(key for key, _label, _make in TREES))
    parser.add_argument("--scratch", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    parser.add_argument("--others", action="store_true")
    parser.add_argument("--picture")
    parser.add_argument("--picture-rounds", type=int, default=1)
    args = parser.parse_args()
    args.tool = os.path.abspath(args.tool)
    args.floor = os.path.abspath(args.floor)
    PEAK_MEMORY.append(os.path.abspath(args.peak_memory))
    wanted = args.trees.split(",")
    threads = threads_of_machine()
    scratch = tempfile.mkdtemp(prefix="create-bench.", dir=args.scratch)
    try:
        print("Creating benchmark: %s" % machine_line())
        print("processors: %d; load average before: %s" % (threads, " ".join("%.2f" % x for x in os.getloadavg())))
        trees = []
        for key, label, make in TREES:
            if key in wanted:
                make(os.path.join(scratch, key))
                trees.append((key, label, os.path.join(scratch, key)))
        out = os.path.join(scratch, "out.zip")
        if args.rounds > 0:
            print_tables(args, trees, out, threads)
        if args.picture:
            before = load()
            counts, times = picture_times(args, trees, out, threads)
            print()
            print("time against threads (load %.1f-%.1f):" % (before, load()))
            print()
            print("| tree | tool | " + " | ".join("%d threads" % count for count in counts) + " |")
            print("|---|---|" + "---|" * len(counts))
            for label in sorted({label for label, _name, _count in times}):
                for name in ("create", "7-Zip", "zip"):
                    if (label, name, 1) in times:
                        cells = [times.get((label, name, count), times[(label, name, 1)]) for count in counts]
                        print("| %s | %s | %s |" % (label, name, " | ".join("%.2f" % cell for cell in cells)))
            draw(args.picture, counts, times)
        print()
        print("load average after: %s" % " ".join("%.2f" % x for x in os.getloadavg()))
        print("Creating benchmark done: %s" % machine_line())
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
