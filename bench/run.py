#!/usr/bin/env python3
"""Runs the benchmarks side by side and prints a table of ratios.

Every measurement and its baseline run in the same session, interleaved
repetition by repetition, and the medians are compared. Usage:
    bench/run.py BUILD_DIR WORK_DIR [REPETITIONS]
"""
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time

build, work = sys.argv[1], sys.argv[2]
reps = int(sys.argv[3]) if len(sys.argv) > 3 else 7
tovimar = os.path.join(build, "Tovimar")
MIB = 1 << 20


def run(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return time.perf_counter() - start


def interleaved(commands):
    """Runs each named command once per repetition, rotating their order, and
    gives the median time of each."""
    times = {name: [] for name in commands}
    names = list(commands)
    for name in names:  # one warm-up run each: page cache, first-touch costs
        run(commands[name])
    for rep in range(reps):
        order = names[rep % len(names):] + names[:rep % len(names)]
        for name in order:
            times[name].append(run(commands[name]))
    return {name: statistics.median(t) for name, t in times.items()}


def field(mib):
    return os.path.join(work, f"field_{mib}.lrit")


def cpu_name():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


os.makedirs(work, exist_ok=True)
key = subprocess.run([os.path.join(build, "bench", "make_bench_inputs"), work], check=True,
                     capture_output=True, text=True).stdout.strip()
rows = []

# 1. The cipher layer against Nettle's raw DES, in one Google Benchmark process.
out = subprocess.run([os.path.join(build, "bench", "des_bench"), f"--benchmark_repetitions={reps}",
                      "--benchmark_enable_random_interleaving=true",
                      "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
                     check=True, capture_output=True, text=True).stdout
medians = {b["run_name"].split("/")[0]: b["real_time"] for b in json.loads(out)["benchmarks"]
           if b.get("aggregate_name") == "median"}
ours, raw = medians["desClassDecrypt"], medians["nettleRawDecrypt"]
rows.append(("1", "DES::decrypt throughput, 64 MiB", f"{64 / (ours / 1000):.1f} MiB/s",
             f"raw des_decrypt {64 / (raw / 1000):.1f} MiB/s", f"{raw / ours:.3f} of raw",
             ">= 0.95", raw / ours >= 0.95))

# 2. The whole tool against openssl on the same field bytes, and cp as a floor.
openssl = ["openssl", "enc", "-d", "-des-ecb", "-nopad", "-provider", "legacy", "-provider",
           "default", "-K", key, "-in", os.path.join(work, "field_64.bin"),
           "-out", os.path.join(work, "field_64.openssl")]
t = interleaved({"tovimar": [tovimar, field(64), os.path.join(work, "right.dec")],
                 "openssl": openssl,
                 "cp": ["cp", field(64), os.path.join(work, "field_64.copy")]})
rows.append(("2", "Tovimar, 64 MiB data field", f"{t['tovimar']:.3f} s",
             f"openssl {t['openssl']:.3f} s, cp {t['cp']:.3f} s",
             f"{t['tovimar'] / t['openssl']:.3f} x openssl", "<= 1.0",
             t["tovimar"] / t["openssl"] <= 1.0))

# 3. Key search: 29 wrong keys with the file's key index before the right one.
t = interleaved({"crowded": [tovimar, field(64), os.path.join(work, "crowded.dec")],
                 "right": [tovimar, field(64), os.path.join(work, "right.dec")]})
rows.append(("3", "Tovimar, 29 wrong keys first", f"{t['crowded']:.3f} s",
             f"right key only {t['right']:.3f} s", f"{t['crowded'] / t['right']:.3f} x",
             "<= 1.05", t["crowded"] / t["right"] <= 1.05))

# 4. Peak memory against the file size.
size = os.path.getsize(field(64))
peaks = []
for _ in range(3):
    report = subprocess.run(["/usr/bin/time", "-v", tovimar, field(64),
                             os.path.join(work, "right.dec")],
                            check=True, capture_output=True, text=True).stderr
    peaks.append(int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", report).group(1)))
peak = statistics.median(peaks) * 1024
rows.append(("4", "Tovimar peak memory, 64 MiB file", f"{peak / MIB:.1f} MiB",
             f"file {size / MIB:.1f} MiB", f"file + {(peak - size) / MIB:.1f} MiB",
             "<= file + 8 MiB", peak <= size + 8 * MIB))

# 5. Scale: time against field size, with a least-squares line.
sizes = [1, 4, 16, 64]
t = interleaved({mib: [tovimar, field(mib), os.path.join(work, "right.dec")] for mib in sizes})
mean_x = statistics.mean(sizes)
mean_y = statistics.mean(t[m] for m in sizes)
slope = (sum((m - mean_x) * (t[m] - mean_y) for m in sizes) /
         sum((m - mean_x) ** 2 for m in sizes))
intercept = mean_y - slope * mean_x
worst = max(abs(t[m] - (intercept + slope * m)) / t[m] for m in sizes[1:])
rows.append(("5", "Tovimar, 1/4/16/64 MiB", " / ".join(f"{t[m]:.3f}" for m in sizes) + " s",
             f"fit {slope * 1000:.2f} ms/MiB + {intercept * 1000:.1f} ms",
             f"largest deviation {worst * 100:.1f}%", "linear", worst <= 0.10))

for name in ("field_64.openssl", "field_64.copy"):
    path = os.path.join(work, name)
    if os.path.exists(path):
        os.remove(path)

print(f"CPU: {cpu_name()}, {os.cpu_count()} logical CPUs; {time.strftime('%Y-%m-%d')}; "
      f"median of {reps} interleaved repetitions")
header = ("#", "What", "Measured", "Baseline", "Ratio", "Target", "Met")
table = [header] + [r[:6] + ("yes" if r[6] else "NO",) for r in rows]
widths = [max(len(str(row[i])) for row in table) for i in range(len(header))]
for i, row in enumerate(table):
    print("| " + " | ".join(str(c).ljust(w) for c, w in zip(row, widths)) + " |")
    if i == 0:
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
