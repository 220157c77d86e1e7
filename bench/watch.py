#!/usr/bin/env python3
"""The watch (Tovimar --watch) against its baselines, side by side.

Prints the table of the watch's targets: the latency from a writer's close
to the printed result line (200 segments of 30 KiB, one every 20 ms) against
a cron job every minute; a burst of 20,000 files of 30 KiB moved in at once
against one batch run over the same files; the CPU time over 10 s of idle;
the memory after 100,000 files, and after a first pass over 200,000 files
and the walks of them that follow. Usage:
    bench/watch.py BUILD_DIR WORK_DIR [REPETITIONS]
WORK_DIR holds the inputs of make_bench_inputs (folder_30k, right.dec).
"""
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time

build, work = sys.argv[1], sys.argv[2]
reps = int(sys.argv[3]) if len(sys.argv) > 3 else 5
tovimar = os.path.join(build, "Tovimar")
keys = os.path.join(work, "right.dec")
cpus = len(os.sched_getaffinity(0))
small = os.path.join(work, "folder_30k")
segments = sorted(os.path.join(small, f) for f in os.listdir(small) if f.endswith(".lrit"))
scratch = os.path.join(work, "watch")
BURST = 20000
FIRST_PASS = 200000


class Watch:
    """Tovimar --watch over `folder`, its result lines timed as they come."""

    def __init__(self, folder, *options):
        self.lines = {}  # input -> when its line came
        self.ready = threading.Event()
        self.done = threading.Condition()
        self.proc = subprocess.Popen([tovimar, "-k", keys, "--watch", *options, folder],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._read_out, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()
        if not self.ready.wait(900):  # a first pass over many files included
            raise RuntimeError("the watch did not start")

    def _read_out(self):
        for line in self.proc.stdout:
            now = time.perf_counter()
            fields = line.rstrip("\n").split("\t")
            if fields[0] != "0":
                print("failed:", line.strip(), file=sys.stderr)
            with self.done:
                self.lines[fields[1]] = now
                self.done.notify_all()

    def _read_err(self):
        for line in self.proc.stderr:
            if "watching for files that arrive" in line:
                self.ready.set()

    def wait_for(self, count, timeout=600):
        with self.done:
            if not self.done.wait_for(lambda: len(self.lines) >= count, timeout):
                raise RuntimeError(f"only {len(self.lines)} of {count} lines came")
        return max(self.lines.values())

    def stop(self):
        self.proc.terminate()
        self.proc.wait(60)


def fresh(name):
    folder = os.path.join(scratch, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


def latency():
    """Writer's close to the line, per segment (seconds)."""
    rx = fresh("latency")
    watch = Watch(rx)
    closed = {}
    data = [open(segments[i % len(segments)], "rb").read() for i in range(200)]
    start = time.perf_counter()
    for i in range(200):
        time.sleep(max(0, start + i * 0.020 - time.perf_counter()))
        path = os.path.join(rx, f"seg_{i:03}.lrit")
        with open(path, "wb") as out:
            out.write(data[i])
        closed[path] = time.perf_counter()
    watch.wait_for(200)
    watch.stop()
    return sorted(watch.lines[p] - closed[p] for p in closed)


def cron_pass():
    """What one cron run (--new) costs over a folder of 200 decrypted segments and one new."""
    rx = os.path.join(scratch, "latency")
    newest = os.path.join(rx, "seg_199.lrit.dec")
    os.remove(newest)
    start = time.perf_counter()
    subprocess.run([tovimar, "-k", keys, "--new", rx], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)
    return time.perf_counter() - start


def staged(name):
    """BURST segments in a staging folder beside the watched one: copies, as
    a receiver writes them, one file each. Hard links of one file would be
    seen changed (their shared change time) while a sibling is moved in."""
    stage = fresh(name + ".stage")
    for i in range(BURST):
        shutil.copyfile(segments[i % len(segments)], os.path.join(stage, f"f{i:05}.lrit"))
    return stage


def burst():
    rx, stage = fresh("burst"), staged("burst")
    watch = Watch(rx)
    os.sync()
    start = time.perf_counter()
    for name in os.listdir(stage):
        os.rename(os.path.join(stage, name), os.path.join(rx, name))
    end = watch.wait_for(BURST)
    watch.stop()
    return end - start


def batch_run():
    rx, stage = fresh("burst"), staged("burst")
    for name in os.listdir(stage):
        os.rename(os.path.join(stage, name), os.path.join(rx, name))
    os.sync()
    start = time.perf_counter()
    subprocess.run([tovimar, "-k", keys, rx], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)
    return time.perf_counter() - start


def cpu_ns(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/schedstat") as stat:
            total += int(stat.read().split()[0])
    return total


def switches(pid):
    with open(f"/proc/{pid}/status") as status:
        return sum(int(line.split()[1]) for line in status if "ctxt_switches" in line)


def idle():
    """CPU time (ms) and context switches over 10 s with nothing arriving."""
    rx = fresh("idle")
    watch = Watch(rx)
    time.sleep(0.5)
    cpu, woken = cpu_ns(watch.proc.pid), switches(watch.proc.pid)
    time.sleep(10)
    cpu, woken = cpu_ns(watch.proc.pid) - cpu, switches(watch.proc.pid) - woken
    watch.stop()
    return cpu / 1e6, woken


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def memory(total=100000, chunk=1000):
    """RSS after each tenth of `total` files through the watch (MiB)."""
    rx, stage = fresh("memory"), fresh("memory.stage")
    watch = Watch(rx)
    samples = []
    for start in range(0, total, chunk):
        names = [f"m{i:06}.lrit" for i in range(start, start + chunk)]
        for i, name in enumerate(names):
            os.link(segments[(start + i) % len(segments)], os.path.join(stage, name))
        for name in names:
            os.rename(os.path.join(stage, name), os.path.join(rx, name))
        watch.wait_for(start + chunk)
        for name in names:
            os.remove(os.path.join(rx, name))
            os.remove(os.path.join(rx, name + ".dec"))
        if (start + chunk) % (total // 10) == 0:
            samples.append(rss_mib(watch.proc.pid))
    watch.stop()
    return samples


def first_pass_memory(total=FIRST_PASS, period=20, periods=3):
    """RSS (MiB) after a first pass over `total` files, and then while the
    folder is walked every `period` s: the lowest of each period (between
    two walks) and the highest (during one)."""
    rx = fresh("first")
    for i in range(total):
        os.link(segments[i % len(segments)], os.path.join(rx, f"p{i:06}.lrit"))
    watch = Watch(rx, "--rescan", str(period))
    after = rss_mib(watch.proc.pid)
    lows, peak = [], 0.0
    for _ in range(periods):
        samples = []
        for _ in range(2 * period):
            time.sleep(0.5)
            samples.append(rss_mib(watch.proc.pid))
        lows.append(min(samples))
        peak = max(peak, max(samples))
    watch.stop()
    shutil.rmtree(rx, ignore_errors=True)
    return after, lows, peak


print(f"{cpus} CPUs usable; median of {reps} interleaved repetitions\n")
os.makedirs(scratch, exist_ok=True)
latencies, cron_costs, bursts, batches = [], [], [], []
for rep in range(reps):
    latencies += latency()
    cron_costs.append(cron_pass())
    # Interleaved, the order turned each time.
    if rep % 2 == 0:
        bursts.append(burst())
        batches.append(batch_run())
    else:
        batches.append(batch_run())
        bursts.append(burst())
cpu_ms, woken = idle()
rss = memory()
first_after, walked, walk_peak = first_pass_memory()
shutil.rmtree(scratch, ignore_errors=True)

latencies.sort()
median_ms = statistics.median(latencies) * 1000
p95_ms = latencies[int(0.95 * (len(latencies) - 1))] * 1000
cron_s = statistics.median(cron_costs)
t_burst, t_batch = statistics.median(bursts), statistics.median(batches)
growth = rss[-1] - rss[len(rss) // 2 - 1]
rows = [
    ("latency, 30 KiB segment, close to line",
     f"median {median_ms:.1f} ms, p95 {p95_ms:.1f} ms (cron every minute: median 30 s, "
     f"up to 60 s + {cron_s * 1000:.0f} ms a pass)",
     "median <= 50 ms, p95 <= 200 ms", median_ms <= 50 and p95_ms <= 200),
    (f"burst, {BURST:,} x 30 KiB moved in at once",
     f"{t_burst:.2f} s against one batch run {t_batch:.2f} s: {t_burst / t_batch:.2f} x",
     "<= 1.2 x", t_burst / t_batch <= 1.2),
    ("idle, 10 s", f"{cpu_ms:.2f} ms CPU, {woken} wakeups", "<= 10 ms", cpu_ms <= 10),
    ("memory after 100,000 files",
     f"{rss[-1]:.1f} MiB (at 50,000: {rss[len(rss) // 2 - 1]:.1f}; max {max(rss):.1f})",
     "<= 64 MiB, no growth over the last half", max(rss) <= 64 and growth <= 0.5),
    (f"memory after a first pass over {FIRST_PASS:,} files, and after walks of them",
     f"{first_after:.1f} MiB; between walks {', '.join(f'{m:.1f}' for m in walked)} MiB "
     f"(during one: up to {walk_peak:.1f})",
     "<= 32 MiB, no growth while idle",
     max([first_after] + walked) <= 32 and walked[-1] - walked[0] <= 0.5),
]
header = ("measure", "measured", "target", "met")
widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(3)] + [3]
print("| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |")
print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
for m, v, goal, ok in rows:
    print("| " + " | ".join(str(c).ljust(w) for c, w in zip((m, v, goal, "yes" if ok else "NO"),
                                                          widths)) + " |")
