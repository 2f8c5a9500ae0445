"""What the benchmarks share: one child's wall time, CPU time and peak
memory, read by a small parent (peak_memory.c) rather than by this
interpreter, whose pages a child forked from it would count; and the line
that says when and where a run was made, printed before its tables so that
they are pasted with it."""
import os
import subprocess
import tempfile
import time


def measure(peak_memory, argv, output=None, statuses=(0,), cwd=None):
    """Wall seconds, peak KiB and CPU seconds of one run of argv. The wall
    time is taken here, around the small parent's run."""
    with tempfile.NamedTemporaryFile(prefix="peak-memory.") as report:
        started = time.perf_counter()
        ran = subprocess.run([peak_memory, report.name] + list(argv), stdout=output, cwd=cwd)
        wall = time.perf_counter() - started
        if ran.returncode not in statuses:
            raise RuntimeError("%s exited with %d" % (argv, ran.returncode))
        peak, user, system = open(report.name).read().split()
    return wall, int(peak), float(user) + float(system)


def machine_line():
    """The date, the cores this run may use (of the machine's) and the load
    average, as one line."""
    usable = len(os.sched_getaffinity(0))
    cores = os.cpu_count()
    shown = "%d cores" % cores if usable == cores else "%d of %d cores" % (usable, cores)
    load = " ".join("%.2f" % value for value in os.getloadavg())
    return "%s, %s, load average %s" % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), shown, load)
