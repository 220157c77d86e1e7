#!/usr/bin/env python3
"""The batch form against the one-process-a-file recipes and a plain copy, side by side.

Prints two tables. The first: files a second for 2,000 LRIT-sized files on
all CPUs and on two, the time of 200 HRIT-sized files, and peak memory over
many small and a few huge files. The second, the targets of a folder at the
speed of a copy: a folder decrypted into a missing `-o` folder against
`cp -r` of it and `sync -f` (2,000, 20,000 and 200,000 files of 30 KiB),
`-j 2` against `-j 1` and all CPUs against the copy on 200 files of 3 MiB,
peak memory at 200,000 files, one 256 MiB field against the bare cipher
library on as many threads, system calls per file, and 300 single runs of
a 30 KiB file in a row against the program at 0cef549. Usage:
    bench/batch.py BUILD_DIR WORK_DIR [REPETITIONS] [--copy-table]
                   [--old=PROGRAM] [--figures=FIGURES_JSON]
WORK_DIR holds the inputs of make_bench_inputs. With --copy-table, only the
second table and the targets. --old names the program at 0cef549 (without
it, its row is not measured); --figures, the figures that bench/run.py wrote
in the same session, whose 256 MiB field against the bare library is then
taken instead of measured again.

Outputs written into a folder are moved aside between runs, never deleted
while the runs go on: an ext4 without a journal does not reuse a freed inode
for a minute, and a run after a deletion would pay for it.
"""
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
import targets  # noqa: E402

build, work = sys.argv[1], sys.argv[2]
args = [a for a in sys.argv[3:] if not a.startswith("--")]
options = dict(a[2:].partition("=")[::2] for a in sys.argv[3:] if a.startswith("--"))
reps = int(args[0]) if args else 5
copy_only = "copy-table" in options
old_program = options.get("old")  # the program at 0cef549, when it could be built
figures_path = options.get("figures")  # bench/run.py's figures of this same session
tovimar = os.path.join(build, "Tovimar")
keys = os.path.join(work, "right.dec")
cpus = sorted(os.sched_getaffinity(0))


def clean(folder):
    for name in os.listdir(folder):
        if name.endswith(".dec"):
            os.remove(os.path.join(folder, name))
    copy = folder + ".copy"
    if os.path.exists(copy):
        shutil.rmtree(copy)


def run(cmd, folder):
    clean(folder)
    os.sync()
    start = time.perf_counter()
    subprocess.run(cmd, shell=True, check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def interleaved(commands, folder):
    times = {name: [] for name in commands}
    names = list(commands)
    for name in names:
        run(commands[name], folder)
    for rep in range(reps):
        for name in names[rep % len(names):] + names[:rep % len(names)]:
            times[name].append(run(commands[name], folder))
    clean(folder)
    return {name: statistics.median(t) for name, t in times.items()}


def pinned(count, cmd):
    return f"taskset -c {','.join(map(str, cpus[:count]))} sh -c '{cmd}'"


def peak_mib(cmd, folder):
    clean(folder)
    report = subprocess.run(["/usr/bin/time", "-v"] + cmd, capture_output=True, text=True).stderr
    clean(folder)
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", report).group(1)) / 1024


def linked_folder(name, source, count):
    """A folder of `count` hard links to the files of `source`, made once."""
    folder = os.path.join(work, name)
    if not os.path.isdir(folder):
        os.makedirs(folder)
        files = sorted(f for f in os.listdir(source) if f.endswith(".lrit"))
        for i in range(count):
            os.link(os.path.join(source, files[i % len(files)]), os.path.join(folder, f"f{i}.lrit"))
    return folder


small = os.path.join(work, "folder_30k")
large = os.path.join(work, "folder_3072k")
recipe = "find {folder} -name '*.lrit' -print0 | xargs -0 -P{p} -I{{}} {t} {{}} {k}"
n = len(cpus)

if not copy_only:
    print(f"{n} CPUs usable; median of {reps} interleaved repetitions\n")
    t_all = interleaved({
        "batch": f"{tovimar} -k {keys} {small}",
        "xargs": recipe.format(folder=small, p=n, t=tovimar, k=keys),
        "cp": f"cp -r {small} {small}.copy && sync -f {small}.copy",
    }, small)
    t_two = interleaved({
        "batch": pinned(2, f"{tovimar} -k {keys} {small}"),
        "xargs": pinned(2, recipe.format(folder=small, p=2, t=tovimar, k=keys)),
    }, small)
    t_large = interleaved({
        "batch": f"{tovimar} -k {keys} {large}",
        "xargs": recipe.format(folder=large, p=n, t=tovimar, k=keys),
    }, large)
    many = linked_folder("folder_20000x30k", small, 20000)
    huge = os.path.join(work, "folder_20x256m")
    if not os.path.isdir(huge):
        os.makedirs(huge)
        for i in range(20):
            os.link(os.path.join(work, "field_256m.lrit"), os.path.join(huge, f"f{i}.lrit"))
    peak_many = peak_mib([tovimar, "-k", keys, many], many)
    peak_huge = peak_mib([tovimar, "-k", keys, huge], huge)

    rows = [
        ("2,000 x 30 KiB, all CPUs: files/s",
         f"batch {2000 / t_all['batch']:.0f}, xargs -P{n} {2000 / t_all['xargs']:.0f}: "
         f"{t_all['xargs'] / t_all['batch']:.2f} x", ">= 5 x", t_all["xargs"] / t_all["batch"] >= 5),
        ("2,000 x 30 KiB, all CPUs: time against cp -r + sync -f",
         f"{t_all['batch']:.2f} s against {t_all['cp']:.2f} s: {t_all['batch'] / t_all['cp']:.2f} x",
         "<= 2 x", t_all["batch"] / t_all["cp"] <= 2),
        ("2,000 x 30 KiB, 2 CPUs: files/s",
         f"batch {2000 / t_two['batch']:.0f}, xargs -P2 {2000 / t_two['xargs']:.0f}: "
         f"{t_two['xargs'] / t_two['batch']:.2f} x", ">= 3 x", t_two["xargs"] / t_two["batch"] >= 3),
        ("200 x 3 MiB, all CPUs: time",
         f"{t_large['batch']:.2f} s against {t_large['xargs']:.2f} s: "
         f"{t_large['batch'] / t_large['xargs']:.2f} x", "<= 1.1 x",
         t_large["batch"] / t_large["xargs"] <= 1.1),
        ("peak memory, 20,000 x 30 KiB / 20 x 256 MiB", f"{peak_many:.1f} / {peak_huge:.1f} MiB",
         "<= 64 MiB each", max(peak_many, peak_huge) <= 64),
    ]
    widths = [max(len(str(r[i])) for r in rows + [("measure", "measured", "target", "met")])
              for i in range(3)] + [3]
    header = ("measure", "measured", "target", "met")
    print("| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for m, v, goal, ok in rows:
        print("| " + " | ".join(str(c).ljust(w) for c, w in zip((m, v, goal, "yes" if ok else "NO"),
                                                              widths)) + " |")



# ---- Into a missing output folder, against a copy of the folder, and the
# other targets of a folder at the speed of a copy.
aside = targets.Aside(os.path.join(work, "aside"))


def into(commands, out, repetitions, warm_up=True):
    """Interleaved runs of commands that write the folder `out`, which is
    missing at the start of each. The outputs moved aside are deleted once
    the row is measured."""
    times = {name: [] for name in commands}
    names = list(commands)
    first = 0 if warm_up else 1
    for rep in range(first, repetitions + 1):  # round 0 warms up
        for name in targets.rotated(names, rep):
            aside.move(out)
            os.sync()
            start = time.perf_counter()
            subprocess.run(commands[name], shell=True, check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            if rep:
                times[name].append(time.perf_counter() - start)
    aside.move(out)
    aside.clear()
    return {name: statistics.median(t) for name, t in times.items()}


def room_for(folder, copies):
    """Whether the disk holds `copies` more copies of `folder`, with 10 GiB to spare."""
    size = sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder))
    return shutil.disk_usage(work).free > copies * size + (10 << 30)


def syscalls_per_file(folder, count):
    """The system calls of the whole process, all its threads (strace -f -c),
    over the files it decrypts into a missing folder."""
    out = os.path.join(work, "out_strace")
    aside.move(out)
    report = os.path.join(work, "strace.txt")
    subprocess.run(["strace", "-f", "-c", "-o", report, tovimar, "-k", keys, "-o", out, folder],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    aside.move(out)
    aside.clear()
    with open(report) as lines:
        total = [l.split() for l in lines if l.strip().endswith("total")][0]
    return int(total[3]) / count


def ratio(t, name, base):
    return f"{t[name]:.2f} s against {t[base]:.2f} s: {t[name] / t[base]:.2f} x"


# One big field against the bare cipher library on as many threads, the
# earlier output moved aside before each run: from bench/run.py's figures of
# this session when given, else measured here as it measures it. First, on
# a quiet disk: after the folders' rows the disk is still busy with the
# gigabytes they wrote and the deletion of them, and a big field's run takes
# up to twice as long then.
big_reps = max(reps, 9)
figures = {}
if figures_path and os.path.exists(figures_path):
    with open(figures_path) as saved:
        figures = json.load(saved)
if "256m_fresh" in figures and "256m_bare_des" in figures:
    big = {"tovimar": figures["256m_fresh"], "bare": figures["256m_bare_des"]}
    big_reps = figures.get("256m_repetitions", big_reps)
else:
    big = targets.big_field(tovimar, os.path.join(build, "bench", "des_threads"),
                            os.path.join(work, "field_256m.lrit"), keys, n, big_reps, aside)
out = os.path.join(work, "out")
huge_rounds = max(1, reps // 2)  # 6 GiB an output at 200,000 files: fewer rounds, no warm-up
goals = []  # the targets' rows: (measure, target, result, met: True, False or None)
for count, goal in ((2000, 1.3), (20000, 1.1), (200000, 1.0)):
    folder = small if count == 2000 else linked_folder(f"folder_{count}x30k", small, count)
    huge_row = count == 200000
    rounds = huge_rounds if huge_row else reps
    measure = f"{count:,} x 30 KiB" + (", -o to a missing folder" if count == 2000 else "")
    target = f"<= {goal} x cp -r + sync -f"
    if not room_for(folder, 2 * rounds + 2):
        goals.append((measure, target, "not measured: too little free disk", None))
        continue
    t = into({"batch": f"{tovimar} -k {keys} -o {out} {folder}",
              "cp": f"cp -r {folder} {out} && sync -f {out}"}, out, rounds, warm_up=not huge_row)
    goals.append((measure, target, ratio(t, "batch", "cp"), t["batch"] / t["cp"] <= goal))
t = into({"j1": f"{tovimar} -k {keys} -j 1 -o {out} {large}",
          "j2": f"{tovimar} -k {keys} -j 2 -o {out} {large}",
          "all": f"{tovimar} -k {keys} -o {out} {large}",
          "cp": f"cp -r {large} {out} && sync -f {out}"}, out, reps)
goals.append(("200 x 3 MiB, -j 2", "no slower than -j 1; all CPUs <= 1.2 x cp -r + sync -f",
              f"-j 2 {t['j2'] / t['j1']:.2f} x -j 1 ({t['j2']:.2f} s against {t['j1']:.2f} s); "
              f"all CPUs {t['all'] / t['cp']:.2f} x cp ({t['all']:.2f} s against {t['cp']:.2f} s)",
              t["j2"] <= t["j1"] and t["all"] / t["cp"] <= 1.2))

biggest = linked_folder("folder_200000x30k", small, 200000)
if room_for(biggest, 1):
    aside.move(out)
    peak = peak_mib([tovimar, "-k", keys, "-o", out, biggest], biggest)
    aside.move(out)
    aside.clear()
    goals.append(("peak memory, 200,000 x 30 KiB", "<= 64 MiB",
                  f"{peak:.1f} MiB (/usr/bin/time -v, -o to a missing folder)", peak <= 64))
else:
    goals.append(("peak memory, 200,000 x 30 KiB", "<= 64 MiB",
                  "not measured: too little free disk", None))

goals.append((f"one 256 MiB field, {n} threads",
              f"<= 1.3 x bare libgcrypt DES on {n} threads (bench/des_threads)",
              f"{ratio(big, 'tovimar', 'bare')} (output moved aside)",
              big["tovimar"] / big["bare"] <= 1.3))

if shutil.which("strace"):
    per_file = syscalls_per_file(small, 2000)
    goals.append(("system calls per file, 2,000 x 30 KiB", "<= 15",
                  f"{per_file:.1f} (strace -c -f: the whole process, -o to a missing folder)",
                  per_file <= 15))
else:
    goals.append(("system calls per file, 2,000 x 30 KiB", "<= 15",
                  "not measured: no strace", None))

# Last, as its replaced outputs leave freed inodes behind that a folder's
# run would meet: single runs one after the other against the old program.
single_measure = "300 single runs of 30 KiB in a row, replacing outputs"
if old_program:
    one = targets.single_runs({"new": tovimar, "old": old_program},
                              os.path.join(small, "f0.lrit"), work, keys, reps)
    goals.append((single_measure, "<= 1.4 x the 0cef549 program",
                  f"{one['new'] * 1000:.2f} ms against {one['old'] * 1000:.2f} ms a run: "
                  f"{one['new'] / one['old']:.2f} x", one["new"] / one["old"] <= 1.4))
else:
    goals.append((single_measure, "<= 1.4 x the 0cef549 program",
                  "not measured: no program at 0cef549 (script/bench says why)", None))

print(f"\nTargets of a folder at the speed of a copy. {n} CPUs usable ({os.cpu_count()} in the "
      f"machine). {targets.file_system_note(work)} Every ratio is of runs side by side in this "
      f"session, interleaved, medians of {reps} repetition{'s' if reps > 1 else ''} "
      f"({huge_rounds} at 200,000 files, without a warm-up; {big_reps} for the 256 MiB field; "
      f"for the single runs, each repetition is one loop of 300 runs in one shell, the same "
      f"loop for both programs); peak memory of one run.\n")
targets.table(goals)
