#!/usr/bin/env python3
"""Runs the benchmarks side by side and prints tables of figures and ratios.

Every measurement and its baselines run in the same session, interleaved
repetition by repetition, and the medians are compared. The figures of the
run are kept in BUILD_DIR/figures.json; the previous run's figures, when
there are any, are printed beside the new ones. Usage:
    bench/run.py BUILD_DIR WORK_DIR [REPETITIONS]
"""
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import time

build, work = sys.argv[1], sys.argv[2]
reps = int(sys.argv[3]) if len(sys.argv) > 3 else 7
tovimar = os.path.join(build, "Tovimar")
baseline = os.path.join(build, "bench", "baseline_tovimar")
probe = os.path.join(build, "bench", "stream_probe")
des_threads = os.path.join(build, "bench", "des_threads")
keys = os.path.join(work, "right.dec")
MIB = 1 << 20
all_cpus = len(os.sched_getaffinity(0))
figures_path = os.path.join(build, "figures.json")
previous = {}
if os.path.exists(figures_path):
    with open(figures_path) as saved:
        previous = json.load(saved)
figures = {}


def run(cmd, shell=False):
    # Every run starts with no dirty pages of an earlier one waiting to be
    # written, so that no run pays for another's writes.
    os.sync()
    start = time.perf_counter()
    subprocess.run(cmd, check=True, shell=shell, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return time.perf_counter() - start


def interleaved(commands, repetitions=None, shell=False):
    """Runs each named command once per repetition, rotating their order, and
    gives the median time of each."""
    repetitions = repetitions or reps
    times = {name: [] for name in commands}
    names = list(commands)
    for name in names:  # one warm-up run each: page cache, first-touch costs
        run(commands[name], shell)
    for rep in range(repetitions):
        order = names[rep % len(names):] + names[:rep % len(names)]
        for name in order:
            times[name].append(run(commands[name], shell))
    return {name: statistics.median(t) for name, t in times.items()}


def on_cpus(count, cmd):
    """`cmd` restricted to the first `count` CPUs this process may use."""
    cpus = sorted(os.sched_getaffinity(0))[:count]
    return ["taskset", "-c", ",".join(map(str, cpus))] + cmd


def peak_mib(cmd):
    peaks = []
    for _ in range(3):
        report = subprocess.run(["/usr/bin/time", "-v"] + cmd, check=True, capture_output=True,
                                text=True).stderr
        peaks.append(int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", report).group(1)))
    return statistics.median(peaks) / 1024


def cpu_name():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def field(name):
    return os.path.join(work, f"field_{name}.lrit")


def table(header, rows):
    widths = [max(len(str(row[i])) for row in [header] + rows) for i in range(len(header))]
    print("| " + " | ".join(str(c).ljust(w) for c, w in zip(header, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in rows:
        print("| " + " | ".join(str(c).ljust(w) for c, w in zip(row, widths)) + " |")
    print()


def was(key, unit="s", scale=1.0, digits=3):
    if key not in previous:
        return "-"
    return f"{previous[key] * scale:.{digits}f} {unit}".strip()


os.makedirs(work, exist_ok=True)
key = subprocess.run([os.path.join(build, "bench", "make_bench_inputs"), work], check=True,
                     capture_output=True, text=True).stdout.strip()
print(f"CPU: {cpu_name()}, {all_cpus} CPUs usable; {time.strftime('%Y-%m-%d')}; "
      f"median of {reps} interleaved repetitions\n")

# 1. The cipher layer against the library's raw DES, in one Google Benchmark process.
out = subprocess.run([os.path.join(build, "bench", "des_bench"), f"--benchmark_repetitions={reps}",
                      "--benchmark_enable_random_interleaving=true",
                      "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
                     check=True, capture_output=True, text=True).stdout
# One repetition has no aggregates: its single run stands for the median.
medians = {b["run_name"].split("/")[0]: b["real_time"] for b in json.loads(out)["benchmarks"]
           if b.get("aggregate_name", "median") == "median"}
ours, raw = medians["desClassDecrypt"], medians["rawLibraryDecrypt"]
figures["des_mib_s"] = 64 / (ours / 1000)
print("DES::decrypt on one thread, 64 MiB: "
      f"{figures['des_mib_s']:.1f} MiB/s, the library's own call {64 / (raw / 1000):.1f} MiB/s "
      f"({raw / ours:.3f} of it; previous run {was('des_mib_s', 'MiB/s', digits=1)})\n")

# 2. Every field size with 1, 2 and all CPUs, against cp and openssl on the same file.
rows = []
sizes = ["100k", "1m", "8m", "64m", "256m"]
for name in sizes:
    f = field(name)
    commands = {"all": [tovimar, f, keys], "2": on_cpus(2, [tovimar, f, keys]),
                "1": on_cpus(1, [tovimar, f, keys]),
                "today": on_cpus(1, [baseline, f, keys]),
                "durable": on_cpus(1, [baseline, "--durable", f, keys]),
                "cp": ["cp", f, f + ".copy"],
                "openssl": ["openssl", "enc", "-e", "-des-ecb", "-provider", "legacy", "-provider",
                            "default", "-K", key, "-in", f, "-out", f + ".openssl"]}
    t = interleaved(commands, reps if name != "256m" else max(3, reps // 2))
    for k, v in t.items():
        figures[f"{name}_{k}"] = v
    rows.append((name, f"{t['all'] * 1000:.1f}", f"{t['2'] * 1000:.1f}", f"{t['1'] * 1000:.1f}",
                 f"{t['today'] * 1000:.1f}", f"{t['durable'] * 1000:.1f}",
                 f"{t['cp'] * 1000:.1f}", f"{t['openssl'] * 1000:.1f}",
                 f"{t['all'] / t['cp']:.2f}", f"{t['2'] / t['today']:.2f}",
                 f"{t['1'] / t['today']:.2f}"))
    for suffix in (".copy", ".openssl"):
        os.remove(f + suffix)
print("Times in ms. 'today' is the previous way (whole file in memory, one thread, one write, "
      "no flush), on one CPU; 'durable' the same with the output written as Tovimar writes it "
      "(temporary file, flush, rename).")
table(("field", f"Tovimar, {all_cpus} CPUs", "2 CPUs", "1 CPU", "today", "durable", "cp",
       "openssl enc",
       "all / cp", "2 CPUs / today", "1 CPU / today"), rows)

# 2b. The 256 MiB field against the bare cipher library on as many threads,
# the library's time alone (des_threads: in memory, no file). Before each run
# of Tovimar its earlier output is moved aside, not deleted, so that the run
# neither frees the old output's blocks (on this ext4, in the rename) nor
# waits for an inode that a deletion holds back; the same run replacing its
# output is measured beside it.
aside = os.path.join(work, "aside")
os.makedirs(aside, exist_ok=True)
f = field("256m")
counter = [0]


def moved_aside(output):
    if os.path.exists(output):
        counter[0] += 1
        os.rename(output, os.path.join(aside, str(counter[0])))


def time_run(cmd, before=None):
    if before:
        before()
    os.sync()
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


fresh, replacing, bare = [], [], []
for rep in range(max(reps, 9)):
    order = ["fresh", "replacing", "bare"]
    order = order[rep % 3:] + order[:rep % 3]
    for name in order:
        if name == "fresh":
            fresh.append(time_run([tovimar, f, keys], lambda: moved_aside(f + ".dec")))
        elif name == "replacing":
            replacing.append(time_run([tovimar, f, keys]))
        else:
            bare.append(float(subprocess.run([des_threads, str(all_cpus), "256"], check=True,
                                             capture_output=True, text=True).stdout))
for name in os.listdir(aside):
    os.remove(os.path.join(aside, name))
os.rmdir(aside)
t_fresh, t_replacing, t_bare = (statistics.median(x) for x in (fresh, replacing, bare))
figures["256m_fresh"], figures["256m_replacing"], figures["256m_bare_des"] = (
    t_fresh, t_replacing, t_bare)
figures["256m_repetitions"] = len(fresh)
print(f"256 MiB field on {all_cpus} CPUs (median of {len(fresh)}): Tovimar {t_fresh * 1000:.0f} ms "
      f"with its earlier output moved aside, {t_replacing * 1000:.0f} ms replacing it; the bare "
      f"cipher library on {all_cpus} threads {t_bare * 1000:.0f} ms: "
      f"{t_fresh / t_bare:.2f} x and {t_replacing / t_bare:.2f} x "
      f"(previous run {was('256m_fresh')} moved aside)\n")

# 3. The 2 GiB sparse-backed field: its holes read as zeros, at memory speed.
f = field("2g")
t = interleaved({"all": [tovimar, f, keys], "cp": ["cp", "--sparse=never", f, f + ".copy"]}, 3)
os.remove(f + ".copy")
figures["2g_all"], figures["2g_cp"] = t["all"], t["cp"]
print(f"2 GiB sparse-backed field, {all_cpus} CPUs: Tovimar {t['all']:.2f} s, "
      f"cp --sparse=never {t['cp']:.2f} s: {t['all'] / t['cp']:.2f} x cp "
      f"(previous run {was('2g_all')})\n")
os.remove(f + ".dec")

# 4. Peak memory: the same whatever the field size.
peaks = {name: peak_mib([tovimar, field(name), keys]) for name in ("64m", "256m", "2g")}
peaks["today_64m"] = peak_mib([baseline, field("64m"), keys])
for k, v in peaks.items():
    figures[f"peak_{k}"] = v
os.remove(field("2g") + ".dec")

# 5. A folder of small files, one run after the other and all CPUs at once.
folder_rows = []
for name in ("30k", "300k"):
    folder = os.path.join(work, f"folder_{name}")
    t = {}
    for parallel in (1, all_cpus):
        line = (f"find {folder} -name '*.lrit' -print0 | xargs -0 -P{parallel} -I{{}} "
                f"%s {{}} {keys}")
        result = interleaved({"new": line % tovimar, "today": line % baseline,
                              "durable": line % (baseline + " --durable")}, 5, shell=True)
        t[parallel] = result
        for k, v in result.items():
            figures[f"folder_{name}_P{parallel}_{k}"] = v
    for parallel in (1, all_cpus):
        r = t[parallel]
        folder_rows.append((f"2,000 x {name}, -P{parallel}", f"{r['new']:.2f} s",
                            f"{r['today']:.2f} s", f"{r['durable']:.2f} s",
                            f"{r['new'] / r['today']:.3f}", f"{r['new'] / r['durable']:.3f}",
                            r["new"] / r["durable"] <= 1.05))

# 6. The threshold from which threads pay, in fresh processes.
threshold_rows = []
for kib in (128, 192, 256, 384, 512, 1024):
    f = os.path.join(work, f"probe_{kib}k.lrit")
    t = interleaved({"one": [probe, "1", f, keys], "auto": [probe, "auto", f, keys],
                     "all": [probe, str(all_cpus), f, keys]}, max(reps, 15))
    threshold_rows.append((f"{kib} KiB", f"{t['one'] * 1000:.2f}", f"{t['auto'] * 1000:.2f}",
                           f"{t['all'] * 1000:.2f}", f"{t['auto'] / t['one']:.3f}",
                           f"{t['all'] / t['one']:.3f}"))
print("Threads against the field size, in fresh processes (ms): one thread, Tovimar's choice "
      f"(one per 64 KiB from 192 KiB on, at most {all_cpus}), and one per CPU.")
table(("field", "1 thread", "Tovimar's choice", f"{all_cpus} threads", "choice / 1",
       f"{all_cpus} / 1"), threshold_rows)

# The targets.
target_rows = [
    (f"256 MiB field, {all_cpus} CPUs, output moved aside",
     f"{figures['256m_fresh'] / figures['256m_bare_des']:.2f} x bare DES",
     f"<= 1.3 x bare DES on {all_cpus} threads",
     figures["256m_fresh"] / figures["256m_bare_des"] <= 1.3),
    (f"256 MiB field, {all_cpus} CPUs", f"{figures['256m_all'] / figures['256m_cp']:.2f} x cp",
     "<= 4.5 x cp", figures["256m_all"] / figures["256m_cp"] <= 4.5),
    (f"64 MiB field, {all_cpus} CPUs", f"{figures['64m_all'] / figures['64m_cp']:.2f} x cp",
     "<= 4.5 x cp", figures["64m_all"] / figures["64m_cp"] <= 4.5),
    ("64 MiB, 2 CPUs", f"{figures['64m_2'] / figures['64m_today']:.2f} x today",
     "<= 0.6 x today", figures["64m_2"] / figures["64m_today"] <= 0.6),
    ("64 MiB, 1 CPU", f"{figures['64m_1'] / figures['64m_today']:.2f} x today",
     "<= 1.0 x today", figures["64m_1"] / figures["64m_today"] <= 1.0),
] + [(r[0], f"{r[4]} x today, {r[5]} x durable", "<= 1.05 x durable", r[6])
      for r in folder_rows] + [
    ("peak memory, 64 MiB / 256 MiB / 2 GiB",
     " / ".join(f"{peaks[n]:.1f}" for n in ("64m", "256m", "2g")) + " MiB",
     "<= 32 MiB each, the same", max(peaks[n] for n in ("64m", "256m", "2g")) <= 32 and
     max(peaks[n] for n in ("64m", "256m", "2g")) - min(peaks[n] for n in ("64m", "256m", "2g"))
     <= 2),
]
print(f"Peak memory of the previous way at 64 MiB: {peaks['today_64m']:.1f} MiB.")
print("Folder runs: "
      + "; ".join(f"{r[0]}: {r[1]} against {r[2]} today and {r[3]} durable" for r in folder_rows)
      + "\n")
table(("measure", "measured", "target", "met"),
      [(m, v, goal, "yes" if ok else "NO") for m, v, goal, ok in target_rows])
if previous:
    print("Previous run: 64 MiB on all CPUs "
          f"{was('64m_all')}, 256 MiB {was('256m_all')}, peak at 2 GiB "
          f"{was('peak_2g', 'MiB', digits=1)}.")

with open(figures_path, "w") as saved:
    json.dump(figures, saved, indent=1)
