#!/usr/bin/env python3
"""Whole pictures from segments (Tovimar --assemble) against the same runs
without it, side by side, and their targets.

Prints the table of the targets:
- a GK-2A LRIT full disk of 10 segments, its last segment moved into a
  watched folder: the time from the rename to the picture's result line,
  which comes once the picture is durable (flushed and in place), against
  the segment's own result line in the same run;
- 1,000 full disks (10,000 files) in one batch run with --assemble against
  the same batch without, interleaved, and the CPU time of each a disk
  (user and system, all threads: what the pictures cost, whatever else
  shares the machine);
- the peak memory of a batch over 20 HimawariCast HRIT images whose 200
  segments come in random order (all 20 in flight), with --assemble and
  without.
Usage:
    bench/assemble.py BUILD_DIR WORK_DIR [REPETITIONS] [--disks=COUNT]
WORK_DIR gets the inputs, made by make_samples --full-disks once and kept.
--disks is the number of full disks of the batch row (default 1,000, the
target's; fewer for a quick run).
"""
import atexit
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
import targets  # noqa: E402

build, work = sys.argv[1], sys.argv[2]
args = [a for a in sys.argv[3:] if not a.startswith("--")]
options = dict(a[2:].partition("=")[::2] for a in sys.argv[3:] if a.startswith("--"))
reps = int(args[0]) if args else 5
disks = int(options.get("disks", "1000"))
tovimar = os.path.join(build, "Tovimar")
make_samples = os.path.join(build, "make_samples")
cpus = len(os.sched_getaffinity(0))
root = os.path.join(work, "assemble")
scratch = os.path.join(root, "scratch")
# Its runs' outputs go, however the script ends: a run that fails must not
# leave gigabytes of pictures behind.
atexit.register(shutil.rmtree, scratch, ignore_errors=True)
STATION = "7E3A61B8D0C2"


def inputs(name, count, *kind):
    """`count` full disks made once by make_samples into root/name; the
    folder and its segments, sorted."""
    folder = os.path.join(root, f"{name}_{count}")
    done = os.path.join(folder, ".made")
    if not os.path.exists(done):
        shutil.rmtree(folder, ignore_errors=True)
        subprocess.run([make_samples, "--full-disks", str(count), *kind, folder], check=True)
        open(done, "w").close()
    names = sorted(f for f in os.listdir(folder) if f.startswith("IMG_"))
    return folder, [os.path.join(folder, f) for f in names]


def keys_in(folder):
    return os.path.join(folder, f"EncyptionKeyMessage_{STATION}.bin.dec")


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


class Watch:
    """Tovimar --watch over `folder`, its JSON result lines timed as they come."""

    def __init__(self, folder, out, table, *extra):
        self.times = {}  # input -> when its line came
        self.pictures = []  # when each picture's line came, in order
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(
            [tovimar, "-k", table, "--watch", "--json", "-o", out, *extra, folder],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            now = time.perf_counter()
            try:
                value = json.loads(line)
            except ValueError:
                continue
            with self.cond:
                if "picture" in value:
                    self.pictures.append(now)
                elif "input" in value:
                    self.times.setdefault(value["input"], now)
                self.cond.notify_all()

    def wait_for(self, name, timeout=120):
        with self.cond:
            if not self.cond.wait_for(lambda: name in self.times, timeout):
                raise RuntimeError(f"no line for {name} within {timeout} s")
            return self.times[name]

    def wait_for_picture(self, index, timeout=120):
        with self.cond:
            if not self.cond.wait_for(lambda: len(self.pictures) > index, timeout):
                raise RuntimeError(f"no line for picture {index + 1} within {timeout} s")
            return self.pictures[index]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def latency(folder, segments, table):
    """The last segment of each of `reps` full disks moved into a watched
    folder that holds the other nine: the medians of the seconds from the
    rename to its own line and to the picture's line, and their maxima."""
    rx, out, stage = fresh(os.path.join(scratch, "rx")), fresh(os.path.join(scratch, "out")), \
        fresh(os.path.join(scratch, "stage"))
    watch = Watch(rx, out, table, "--assemble", "--assemble-wait", "300")
    own, picture = [], []
    try:
        for disk in range(min(reps + 1, len(segments) // 10)):
            ten = segments[10 * disk:10 * disk + 10]
            for path in ten[:9]:
                os.link(path, os.path.join(rx, os.path.basename(path)))
            for path in ten[:9]:
                watch.wait_for(os.path.join(rx, os.path.basename(path)))
            last = os.path.basename(ten[9])
            os.link(ten[9], os.path.join(stage, last))
            os.sync()
            start = time.perf_counter()
            os.rename(os.path.join(stage, last), os.path.join(rx, last))
            segment_line = watch.wait_for(os.path.join(rx, last))
            picture_line = watch.wait_for_picture(disk)
            if disk:  # the first disk warms up
                own.append(segment_line - start)
                picture.append(picture_line - start)
    finally:
        watch.stop()
    return statistics.median(own), statistics.median(picture), max(picture)


def batch(segments, table):
    """The segments in one batch run into a fresh output folder, with
    --assemble and without, interleaved; the medians of the seconds of
    wall time and of CPU time (user and system, all threads) of each."""
    aside = targets.Aside(os.path.join(scratch, "aside"))
    folder = os.path.dirname(segments[0])
    runs = {"without": [], "assemble": []}
    cpu = {"without": [], "assemble": []}
    out = os.path.join(scratch, "batch_out")
    for rep in range(reps + 1):  # round 0 warms up
        for name in targets.rotated(list(runs), rep):
            aside.move(out)
            os.sync()
            extra = ["--assemble", "--assemble-wait", "0"] if name == "assemble" else []
            start = time.perf_counter()
            proc = subprocess.Popen([tovimar, "-k", table, "-o", out, *extra, folder],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            _, status, usage = os.wait4(proc.pid, 0)
            took = time.perf_counter() - start
            if status != 0:
                raise RuntimeError(f"the batch {name} ended with {status}")
            if rep:
                runs[name].append(took)
                cpu[name].append(usage.ru_utime + usage.ru_stime)
    aside.move(out)
    aside.clear()
    return ({name: statistics.median(t) for name, t in runs.items()},
            {name: statistics.median(t) for name, t in cpu.items()})


def peak_memory(segments, table):
    """The 200 segments of 20 HRIT images named in random order, in one
    batch run with --assemble and one without: the peak RSS of each, MiB."""
    order = list(segments)
    random.Random(20).shuffle(order)
    peaks = {}
    for name in ("without", "assemble"):
        out = fresh(os.path.join(scratch, "memory_out"))
        extra = ["--assemble", "--assemble-wait", "0"] if name == "assemble" else []
        proc = subprocess.Popen([tovimar, "-k", table, "-o", out, *extra, "--", *order],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        if status != 0:
            raise RuntimeError(f"the batch {name} ended with {status}")
        peaks[name] = usage.ru_maxrss / 1024
        shutil.rmtree(out)
    return peaks


os.makedirs(root, exist_ok=True)
print(f"{cpus} CPUs usable ({os.cpu_count()} in the machine); {time.strftime('%Y-%m-%d')}; "
      f"{reps} repetitions, {disks} full disks in the batch")
took = {}

start = time.perf_counter()
gk2a_folder, gk2a = inputs("gk2a", disks)
himawari_folder, himawari = inputs("himawari", 20, "--himawari")
took["inputs"] = time.perf_counter() - start

start = time.perf_counter()
own, picture, worst = latency(gk2a_folder, gk2a, keys_in(gk2a_folder))
took["latency"] = time.perf_counter() - start

start = time.perf_counter()
times, cpu_times = batch(gk2a, keys_in(gk2a_folder))
took["batch"] = time.perf_counter() - start
ratio = times["assemble"] / times["without"]

start = time.perf_counter()
peaks = peak_memory(himawari, keys_in(himawari_folder))
took["memory"] = time.perf_counter() - start

print()
targets.table([
    ("full disk's last segment moved in -> its picture durable (median, max)", "<= 100 ms",
     f"{picture * 1000:.0f} ms, {worst * 1000:.0f} ms (the segment's own line: "
     f"{own * 1000:.0f} ms)", picture <= 0.1),
    (f"batch of {disks:,} full disks ({10 * disks:,} files) with --assemble vs without",
     "<= 1.5x", f"{ratio:.2f}x ({times['assemble']:.1f} s vs {times['without']:.1f} s)",
     ratio <= 1.5 if disks >= 1000 else None),
    ("the same batch's CPU time (user and system) a disk, with --assemble vs without",
     "say the figure", f"{cpu_times['assemble'] / disks * 1000:.0f} ms vs "
     f"{cpu_times['without'] / disks * 1000:.0f} ms ({cpu_times['assemble']:.1f} s vs "
     f"{cpu_times['without']:.1f} s of CPU)", None),
    ("peak RSS, 20 HRIT images in flight (200 segments, random order)", "say the figure",
     f"{peaks['assemble']:.0f} MiB (without --assemble: {peaks['without']:.0f} MiB)", None),
])
print(f"\n{targets.file_system_note(work)} Peak RSS is the runs' ru_maxrss. A batch row "
      f"with fewer than 1,000 disks is not held to its target.")
print("\nWall time of the parts: " + ", ".join(f"{k} {v:.0f} s" for k, v in took.items()))
shutil.rmtree(scratch, ignore_errors=True)
