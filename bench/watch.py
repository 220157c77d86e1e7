#!/usr/bin/env python3
"""The watch (Tovimar --watch) against its baselines, side by side, and its targets.

Prints the table of the watch's targets:
- a restart after files that came one by one (100,000), the key table
  replaced by an equal one while the watch runs and again while it is
  stopped: the files decrypted again, counted from the result lines after
  each replacement and after the restart's first pass;
- a burst of 20,000 files of 30 KiB moved in at once against one batch run
  over the same files, interleaved;
- the latency from a writer's close to the printed result line, one 30 KiB
  file every 20 ms (200 a repetition), against a cron job every minute;
- the CPU time over 10 s of idle;
- the memory after the files of the restart's row, at half of them and at
  the end;
- the memory of a watch after a first pass over 200,000 files and after two
  walks that lost events provoke, and over 10 s idle after them;
- 200,000 files of 30 KiB in one batch run into a missing folder against
  `cp -r` and `sync -f` of the folder, interleaved, and its peak memory.
Usage:
    bench/watch.py BUILD_DIR WORK_DIR [REPETITIONS] [--scale=FACTOR] [--tovimar=PATH]
        [--against=PATH] [--burst]
WORK_DIR holds the inputs of make_bench_inputs (folder_30k, right.dec).
--against=PATH measures the burst's rows for another build of the program
too (the one before a change), in the same repetitions, interleaved, and
prints them beside.
--scale multiplies the counts of files (default 1; 0.05 for a quick run);
the walks after lost events always take more files than the kernel's event
queue holds (fs.inotify.max_queued_events), whatever the scale.

Lost events are provoked without root and without touching the machine's
settings: the watch is stopped (SIGSTOP), more files than the queue holds are
moved in, and it is let go on (SIGCONT); the kernel drops the events past the
queue's length and the watch walks its folders again.
"""
import os
import shutil
import signal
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
scale = float(options.get("scale", "1"))
# --tovimar=PATH: another build of the program (the one before a change, for
# its figures beside the new ones).
tovimar = options.get("tovimar", os.path.join(build, "Tovimar"))
# --against=PATH: the burst's rows of another build, beside those of this one.
against = options.get("against")
# --burst: the burst's rows alone (a quick side-by-side of two builds).
burst_only = "burst" in options
keys = os.path.join(work, "right.dec")
cpus = len(os.sched_getaffinity(0))
small = os.path.join(work, "folder_30k")
segments = sorted(os.path.join(small, f) for f in os.listdir(small) if f.endswith(".lrit"))
scratch = os.path.join(work, "watch")


def scaled(count):
    return max(100, int(count * scale))


RESTART_FILES, BURST_FILES = scaled(100000), scaled(20000)
PASS_FILES, BATCH_FILES = scaled(200000), scaled(200000)
with open("/proc/sys/fs/inotify/max_queued_events") as queue:
    QUEUE = int(queue.read())
OVERFLOW_FILES = QUEUE + 1000


class Watch:
    """Tovimar --watch over `folder`, its result lines timed as they come."""

    def __init__(self, folder, *options, table=None, program=None):
        self.lines = {}  # input -> when its line came
        self.results = []  # (status, input) of every line, in order
        self.notices = []  # the watch's notes on standard error
        self.ready = threading.Event()
        self.done = threading.Condition()
        self.proc = subprocess.Popen([program or tovimar, "-k", table or keys, "--watch", *options,
                                      folder],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._read_out, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()
        if not self.ready.wait(3600):
            raise RuntimeError("the watch did not start")

    def _read_out(self):
        for line in self.proc.stdout:
            now = time.perf_counter()
            fields = line.rstrip("\n").split("\t")
            if fields[0] != "0":
                print("failed:", line.strip(), file=sys.stderr)
            with self.done:
                self.lines[fields[1]] = now
                self.results.append((fields[0], fields[1]))
                self.done.notify_all()

    def _read_err(self):
        for line in self.proc.stderr:
            with self.done:
                self.notices.append(line.rstrip("\n"))
                self.done.notify_all()
            if "watching for files that arrive" in line:
                self.ready.set()

    def wait_for(self, count, timeout=600):
        with self.done:
            if not self.done.wait_for(lambda: len(self.lines) >= count, timeout):
                raise RuntimeError(f"only {len(self.lines)} of {count} lines came")
        return max(self.lines.values())

    def wait_notice(self, text, after=0, timeout=60):
        """Whether a note holding `text` came, among the notes from the `after`th on."""
        with self.done:
            return self.done.wait_for(
                lambda: any(text in n for n in self.notices[after:]), timeout)

    def decrypted_since(self, index):
        """Result lines of a decrypted file from the `index`th line on."""
        with self.done:
            return sum(1 for status, _ in self.results[index:] if status == "0")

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


def copies(folder, count, prefix="c"):
    """`count` files of their own (not links) in `folder`, made of the segments'
    bytes. A walk or a restart takes a file whose inode changed after its
    output was written as changed; links to one inode would change it for
    each other at every link and rename."""
    data = [open(path, "rb").read() for path in segments]
    for i in range(count):
        with open(os.path.join(folder, f"{prefix}{i:06}.lrit"), "wb") as out:
            out.write(data[i % len(data)])
    return folder


def move_all(stage, rx):
    for name in sorted(os.listdir(stage)):
        os.rename(os.path.join(stage, name), os.path.join(rx, name))


# The burst's folders are moved aside between its runs and deleted once a
# repetition's runs are over: ext4 without a journal does not reuse a freed
# inode for a minute, and a run just after the deletion of 40,000 files
# would pay for it in its own inodes.
burst_aside = targets.Aside(os.path.join(scratch, "burst.aside"))


def fresh_aside(name):
    folder = os.path.join(scratch, name)
    burst_aside.move(folder)
    os.makedirs(folder)
    return folder


def burst_staged(count):
    """`count` segments in a staging folder beside the watched one: copies, as
    a receiver writes them, one file each. Hard links of one file would be
    seen changed (their shared change time) while a sibling is moved in."""
    stage = fresh_aside("burst.stage")
    for i in range(count):
        shutil.copyfile(segments[i % len(segments)], os.path.join(stage, f"f{i:06}.lrit"))
    return stage


def burst(out=False, program=None):
    """From the first move to the last line, from the last move to the last
    line, and whether events were lost; with `out`, the outputs written into
    a folder beside the watched one (-o), where they raise no events."""
    rx, stage = fresh_aside("burst"), burst_staged(BURST_FILES)
    watch = Watch(rx, *(["-o", fresh_aside("burst.out")] if out else []), program=program)
    os.sync()
    start = time.perf_counter()
    move_all(stage, rx)
    moved = time.perf_counter()
    end = watch.wait_for(BURST_FILES)
    watch.stop()
    lost = any("events were lost" in n for n in watch.notices)
    return end - start, end - moved, lost


def mover():
    """The moves alone, with no watch: the floor of the burst's time."""
    rx, stage = fresh_aside("burst"), burst_staged(BURST_FILES)
    os.sync()
    start = time.perf_counter()
    move_all(stage, rx)
    return time.perf_counter() - start


def batch_run(out=False, program=None):
    rx, stage = fresh_aside("burst"), burst_staged(BURST_FILES)
    move_all(stage, rx)
    os.sync()
    start = time.perf_counter()
    subprocess.run([program or tovimar, "-k", keys,
                    *(["-o", fresh_aside("burst.out")] if out else []), rx],
                   stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)
    return time.perf_counter() - start


def restart():
    """Files decrypted again: after the key table is replaced by an equal one
    while the watch runs, and after a restart with it replaced again while
    the watch was stopped."""
    rx, stage = fresh("restart"), copies(fresh("restart.stage"), RESTART_FILES)
    table = os.path.join(fresh("restart.keys"), "keys.dec")
    shutil.copyfile(keys, table)
    watch = Watch(rx, table=table)
    rss = []  # at half the files and at the end
    for i, name in enumerate(sorted(os.listdir(stage))):  # one by one: each after the last line
        os.rename(os.path.join(stage, name), os.path.join(rx, name))
        watch.wait_for(i + 1)
        if i + 1 in (RESTART_FILES // 2, RESTART_FILES):
            rss.append(vm_mib(watch.proc.pid))

    def replace_table():
        time.sleep(0.02)  # a later modification time
        with open(table + ".new", "wb") as out:
            with open(keys, "rb") as source:
                out.write(source.read())
            out.flush()
            os.fsync(out.fileno())
        os.replace(table + ".new", table)

    lines, notes = len(watch.results), len(watch.notices)
    replace_table()
    read_again = watch.wait_notice("read again", notes)
    time.sleep(2)  # what a reading again would start has come by then
    running = watch.decrypted_since(lines)
    watch.stop()
    replace_table()
    again = Watch(rx, table=table)  # its first pass is over once it is ready
    time.sleep(2)  # lines on standard output after the note on standard error
    restarted = again.decrypted_since(0)
    again.stop()
    shutil.rmtree(rx, ignore_errors=True)
    return running, restarted, read_again, rss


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


def vm_mib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def memory():
    """RSS (MiB) after a first pass over PASS_FILES files and after each of
    two walks of lost events, the growth over 10 s idle after them, the peak
    (VmHWM), and how many walks the watch said it made."""
    rx = copies(fresh("memory"), PASS_FILES, "p")
    watch = Watch(rx)
    time.sleep(1)  # the first pass's last lines
    samples = {"first pass": vm_mib(watch.proc.pid)}
    total = len(watch.lines)
    for walk in (1, 2):
        stage = copies(fresh(f"memory{walk}.stage"), OVERFLOW_FILES)
        notes = len(watch.notices)
        os.kill(watch.proc.pid, signal.SIGSTOP)
        names = sorted(os.listdir(stage))
        for name in names:
            os.rename(os.path.join(stage, name), os.path.join(rx, f"w{walk}{name}"))
        os.kill(watch.proc.pid, signal.SIGCONT)
        total += len(names)
        watch.wait_notice("events were lost", notes, timeout=600)
        watch.wait_for(total, timeout=3600)
        time.sleep(1)
        samples[f"walk {walk}"] = vm_mib(watch.proc.pid)
    idle_start = vm_mib(watch.proc.pid)
    time.sleep(10)
    growth = vm_mib(watch.proc.pid) - idle_start
    peak = vm_mib(watch.proc.pid, "VmHWM")
    walks = sum(1 for n in watch.notices if "events were lost" in n)
    watch.stop()
    shutil.rmtree(rx, ignore_errors=True)
    return samples, growth, peak, walks


def big_batch():
    """BATCH_FILES files of 30 KiB, one batch run into a missing folder against
    cp -r + sync -f of the folder, interleaved (rounds without a warm-up),
    and the batch's peak memory (/usr/bin/time -v around the timed runs)."""
    rounds = max(1, reps // 2)
    if shutil.disk_usage(work).free < 2 * rounds * BATCH_FILES * (30 << 10) + (10 << 30):
        return None  # the outputs moved aside would not fit, with 10 GiB to spare
    folder = fresh("batch")
    for i in range(BATCH_FILES):
        os.link(segments[i % len(segments)], os.path.join(folder, f"f{i:06}.lrit"))
    out, report = os.path.join(scratch, "batch.out"), os.path.join(scratch, "batch.time")
    aside = targets.Aside(os.path.join(scratch, "aside"))
    commands = {"batch": ["/usr/bin/time", "-v", "-o", report, tovimar, "-k", keys, "-o", out,
                          folder],
                "cp": ["sh", "-c", 'cp -r "$0" "$1" && sync -f "$1"', folder, out]}
    times, peaks = {name: [] for name in commands}, []
    for rep in range(rounds):
        for name in targets.rotated(list(commands), rep):
            aside.move(out)
            os.sync()
            start = time.perf_counter()
            subprocess.run(commands[name], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            times[name].append(time.perf_counter() - start)
            if name == "batch":
                with open(report) as lines:
                    peaks += [int(l.split(":")[1]) / 1024 for l in lines
                              if "Maximum resident set size" in l]
    aside.move(out)
    aside.clear()
    shutil.rmtree(folder, ignore_errors=True)
    return statistics.median(times["batch"]), statistics.median(times["cp"]), max(peaks)


def fmt(count):
    return f"{count:,}"


print(f"{cpus} CPUs usable ({os.cpu_count()} in the machine); {time.strftime('%Y-%m-%d')}; "
      f"median of {reps} interleaved repetitions; counts scaled by {scale:g}; the kernel's "
      f"event queue holds {fmt(QUEUE)} events; load average at the start "
      f"{os.getloadavg()[0]:.1f}\n")
took = {}  # the wall time of each part, for the time of a run at another scale


def timed(name, part):
    start = time.perf_counter()
    result = part()
    took[name] = took.get(name, 0) + time.perf_counter() - start
    return result


shutil.rmtree(scratch, ignore_errors=True)
os.makedirs(scratch)
latencies, cron_costs = [], []
# The burst's figures (s) of each program: "" for this build, "against" for
# the one of --against.
programs = {"": tovimar, **({"against": against} if against else {})}
runs = {key: {measure: [] for measure in
              ("burst", "during", "after", "batch", "burst -o", "batch -o")}
        for key in programs}
moves, burst_lost = [], 0
for rep in range(reps):
    if not burst_only:
        latencies += timed("latency", latency)
        cron_costs.append(cron_pass())
    # Interleaved, the order turned each time.
    names = ["mover"] + [f"{name}/{key}" for key in programs
                         for name in ("burst", "batch", "burst -o", "batch -o")]
    for name in targets.rotated(names, rep):
        if name == "mover":
            moves.append(timed("burst", mover))
            continue
        name, key = name.split("/")
        program, figures = programs[key], runs[key]
        if name.startswith("burst"):
            t, after, lost = timed("burst", lambda: burst(name == "burst -o", program))
            figures[name].append(t)
            if name == "burst":
                figures["during"].append(t - after)
                figures["after"].append(after)
            burst_lost += lost
        else:
            figures[name].append(timed("burst", lambda: batch_run(name == "batch -o", program)))
    burst_aside.clear()
medians = {key: {measure: statistics.median(values) for measure, values in figures.items()}
           for key, figures in runs.items()}
t_burst, t_batch = medians[""]["burst"], medians[""]["batch"]
t_moves = statistics.median(moves)


def ratio(m, burst="burst", batch="batch"):
    return f"{m[burst]:.2f} s against {m[batch]:.2f} s: {m[burst] / m[batch]:.2f} x"


burst_rows = [
    (f"burst of {fmt(BURST_FILES)} x 30 KiB moved in at once, first move to last line",
     "<= 1.2 x one batch run over the same files",
     ratio(medians[""])
     + (f" (events lost in {burst_lost} of {reps * len(programs) * 2} bursts)"
        if burst_lost else ""),
     t_burst / t_batch <= 1.2),
    (f"the moves of those {fmt(BURST_FILES)} files alone, no watch (the floor of the row above)",
     "", f"{t_moves:.2f} s", None),
    ("the same moves while the watch decrypts them, first move to last", "",
     f"{medians['']['during']:.2f} s", None),
    ("the burst, last move to last line", "", f"{medians['']['after']:.2f} s", None),
    ("the same burst, outputs into a folder beside the watched one (-o)",
     "against one batch run with the same -o", ratio(medians[""], "burst -o", "batch -o"), None),
]
if against:
    m = medians["against"]
    burst_rows += [
        (f"the burst with {against}", "", ratio(m), None),
        (f"its moves while the watch decrypts them; last move to last line", "",
         f"{m['during']:.2f} s; {m['after']:.2f} s", None),
        (f"its burst with -o", "", ratio(m, "burst -o", "batch -o"), None),
    ]


def listed(values):
    return str([round(t, 2) for t in values])


if burst_only:
    print(f"{targets.file_system_note(work)}\n")
    targets.table(burst_rows)
    for key, figures in runs.items():
        print(f"\nBurst runs (s){' of ' + programs[key] if key else ''}: "
              + ", ".join(f"{measure} {listed(values)}" for measure, values in figures.items()))
    print(f"Moves alone (s): {listed(moves)}; load average at the end {os.getloadavg()[0]:.1f}")
    shutil.rmtree(scratch, ignore_errors=True)
    sys.exit(0)
cpu_ms, woken = idle()
running_again, restart_again, read_again, through = timed("restart", restart)
rss, idle_growth, peak_rss, walks = timed("memory", memory)
big = timed("batch", big_batch)
shutil.rmtree(scratch, ignore_errors=True)

latencies.sort()
median_ms = statistics.median(latencies) * 1000
p95_ms = latencies[int(0.95 * (len(latencies) - 1))] * 1000
max_ms = latencies[-1] * 1000
cron_s = statistics.median(cron_costs)
rows = [
    (f"restart after {fmt(RESTART_FILES)} files that came one by one; key table replaced by "
     "an equal one",
     "0 decrypted again",
     f"{restart_again} decrypted again after the restart (table replaced while stopped), "
     f"{running_again} after the table was replaced while running"
     + ("" if read_again else " (the watch did not say it read the table again)"),
     restart_again == 0 and running_again == 0),
    *burst_rows,
    (f"latency, one 30 KiB file every 20 ms, writer's close to line ({len(latencies)} files)",
     "median <= 2 ms, p95 <= 5 ms, max <= 20 ms",
     f"median {median_ms:.1f} ms, p95 {p95_ms:.1f} ms, max {max_ms:.1f} ms (cron every minute: "
     f"median 30 s, up to 60 s + {cron_s * 1000:.0f} ms a pass)",
     median_ms <= 2 and p95_ms <= 5 and max_ms <= 20),
    ("idle, 10 s", "<= 10 ms CPU", f"{cpu_ms:.2f} ms CPU, {woken} context switches",
     cpu_ms <= 10),
    (f"memory: first pass over {fmt(PASS_FILES)} files, then 2 walks of lost events "
     f"({fmt(OVERFLOW_FILES)} files each)",
     "<= 32 MiB, no growth while idle",
     " / ".join(f"{k} {v:.1f}" for k, v in rss.items()) + f" MiB; peak {peak_rss:.1f} MiB; "
     f"{idle_growth:+.2f} MiB over 10 s idle; {walks} notes of lost events",
     max(rss.values()) <= 32 and idle_growth <= 0.1 and walks >= 2),
    (f"memory after {fmt(RESTART_FILES)} files through the watch one by one",
     "<= 64 MiB, no growth over the last half",
     f"{through[1]:.1f} MiB (at {fmt(RESTART_FILES // 2)}: {through[0]:.1f})",
     through[1] <= 64 and through[1] - through[0] <= 0.5),
    (f"{fmt(BATCH_FILES)} x 30 KiB, batch into a missing folder",
     "<= 1.1 x cp -r + sync -f; <= 64 MiB",
     f"{big[0]:.2f} s against {big[1]:.2f} s: {big[0] / big[1]:.2f} x; peak {big[2]:.1f} MiB"
     if big else "not measured: too little free disk",
     big[0] / big[1] <= 1.1 and big[2] <= 64 if big else None),
]
print(f"{targets.file_system_note(work)} RSS is VmRSS, the peak VmHWM; a walk of lost events "
      "is provoked by stopping the watch (SIGSTOP) while more files than the queue holds are "
      "moved in.\n")
targets.table(rows)
print("\nWall time of the parts: " + ", ".join(f"{k} {v:.0f} s" for k, v in took.items())
      + f"; load average at the end {os.getloadavg()[0]:.1f}")
