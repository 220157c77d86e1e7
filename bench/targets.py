"""The measurements of the targets that bench/batch.py prints at its end, and
the table of them.

Every output a measured run writes is moved aside before the next run, never
deleted while the runs go on: an ext4 without a journal does not reuse a
freed inode for a minute, and a run after a deletion would pay for it. The
outputs moved aside are deleted once their row is measured.
"""
import glob
import os
import shutil
import statistics
import subprocess
import time


class Aside:
    """A folder that outputs are moved into, to be deleted after a row."""

    def __init__(self, root):
        self.root = root
        self.count = 0

    def move(self, path):
        if os.path.lexists(path):
            os.makedirs(self.root, exist_ok=True)
            self.count += 1
            os.rename(path, os.path.join(self.root, str(self.count)))

    def clear(self):
        shutil.rmtree(self.root, ignore_errors=True)


def rotated(names, rep):
    return names[rep % len(names):] + names[:rep % len(names)]


# The shell loop of the single runs: the same loop for both programs, so
# that its own cost is in both times. $0 is the program, $1 and $2 its two
# arguments, $3 the number of runs.
SINGLE_LOOP = ('i=0; while [ "$i" -lt "$3" ]; do "$0" "$1" "$2" >/dev/null || exit 1; '
               'i=$((i + 1)); done')


def single_runs(programs, source, work, keys, reps, runs=300):
    """Times `runs` runs in a row of each program on one copy of `source`,
    each run replacing the output of the one before (the two-argument form
    writes INPUT.dec). The loops of the programs are interleaved, their
    order rotated each repetition, after one warm-up loop each. Gives the
    median time of one run, in seconds, for each program."""
    folder = os.path.join(work, "single_30k")
    os.makedirs(folder, exist_ok=True)
    single = os.path.join(folder, "single.lrit")
    if os.path.exists(single):  # a link to the input of this run's inputs
        os.remove(single)
    os.link(source, single)
    times = {name: [] for name in programs}
    names = list(programs)
    for rep in range(reps + 1):  # round 0 warms up
        for name in rotated(names, rep):
            os.sync()
            start = time.perf_counter()
            subprocess.run(["sh", "-c", SINGLE_LOOP, programs[name], single, keys, str(runs)],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if rep:
                times[name].append((time.perf_counter() - start) / runs)
    return {name: statistics.median(t) for name, t in times.items()}


def big_field(tovimar, des_threads, field, keys, threads, reps, aside):
    """The field decrypted by Tovimar (its earlier output moved aside before
    each run) against the bare cipher library on `threads` threads
    (des_threads: the decryption alone, in memory), interleaved. Gives the
    two medians in seconds."""
    times = {"tovimar": [], "bare": []}
    for rep in range(reps):
        for name in rotated(list(times), rep):
            if name == "tovimar":
                aside.move(field + ".dec")
                os.sync()
                start = time.perf_counter()
                subprocess.run([tovimar, field, keys], check=True, stdout=subprocess.DEVNULL)
                times[name].append(time.perf_counter() - start)
            else:
                out = subprocess.run([des_threads, str(threads), "256"], check=True,
                                     capture_output=True, text=True).stdout
                times[name].append(float(out))
    aside.move(field + ".dec")
    aside.clear()
    return {name: statistics.median(t) for name, t in times.items()}


def file_system_note(path):
    """A sentence on the file system under `path` and how the runs treat
    their outputs on it."""
    found = subprocess.run(["findmnt", "-n", "-o", "SOURCE,FSTYPE", "-T", path],
                           capture_output=True, text=True)
    fields = found.stdout.split()
    kind = fields[1] if found.returncode == 0 and len(fields) >= 2 else "unknown"
    aside = ("outputs are moved aside between runs, never deleted while they go on, and "
             "deleted once their row is measured.")
    if kind != "ext4":
        return f"File system: {kind}; {aside}"
    # A journaled ext4 has an entry of its device under /proc/fs/jbd2.
    if glob.glob(f"/proc/fs/jbd2/{os.path.basename(fields[0])}-*"):
        return f"File system: ext4 with a journal; {aside}"
    return (f"File system: ext4 without a journal, which does not reuse a freed inode for 60 s: "
            f"{aside}")


def table(rows):
    """Prints rows of (measure, target, result, met) as a Markdown table;
    met is True, False or None (not measured)."""
    header = ("measure", "target", "result", "met")
    cells = [(m, goal, result, "-" if ok is None else "yes" if ok else "no")
             for m, goal, result, ok in rows]
    widths = [max(len(row[i]) for row in [header] + cells) for i in range(4)]
    for row in [header, None] + cells:
        if row is None:
            print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        else:
            print("| " + " | ".join(c.ljust(w) for c, w in zip(row, widths)) + " |")
