#!/usr/bin/env python3
"""The updater and update-server against an rsync daemon, on loopback, on the same trees.

Run through bench/update_vs_rsync.sh, which installs what is missing, builds the programs in
Release and, where it may, starts this in a network namespace of its own: nothing else then
sends on its loopback, so the namespace's IP counters (/proc/net/netstat, IpExt OutOctets)
count exactly the bytes of the transfer being measured, headers and acknowledgements
included, for UDP and TCP alike.

Cases (ours and rsync's run alternately, each into a fresh folder, `sync` before each):
  full    a release of 40 files, 200 MiB in all, installed into an empty game/
  small   a release of 1000 small files, 10 MiB in all, installed into an empty game/
  delta   the folder holds the 200 MiB release; 10 of its 40 files changed in small places
          (ours: patches built by update-publish; rsync: its rolling checksums against the
          old files in the destination)
  crowd   CLIENTS clients at once fetch a 20 MiB release from one server (updater
          processes; rsync clients against the one daemon)
For each run: wall time, CPU seconds of client and server, bytes on the wire, peak memory;
every result is compared with its tree byte for byte. For the explanation only: the updater
with its syncs turned into no-ops (eatmydata), the time inside fsync (strace), the send
rate over time (the namespace's counter sampled every 10 ms), rsync followed by an fsync of
every file and folder it wrote, and one delta run through udp-impair (UDP payload bytes).
"""
import argparse
import datetime
import json
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1024 * 1024
APP = "tovel.exe"
FULL_FILES, FULL_BYTES = 40, 200 * MIB
SMALL_FILES, SMALL_BYTES = 1000, 10 * MIB
CROWD_FILES, CROWD_BYTES = 20, 20 * MIB
DELTA_CHANGED_FILES, DELTA_SPOTS, DELTA_SPOT_BYTES = 10, 4, 32
SAMPLE_S = 0.01            # send-rate sampling
RSS_SAMPLE_S = 0.1         # rsync daemon memory sampling in the crowd case
SETTLE_S = 0.2             # after a client exits, for the last acknowledgements to pass
SERVER_IDLE_TIMEOUT_S = 30
TICK = os.sysconf("SC_CLK_TCK")
RELEASE_TIME = 1765800000  # modification time of the first release's files
DAY_S = 86400
# Peak memory is taken by /usr/bin/time: a child of this script would report at least this
# script's own size (Linux carries the parent's high-water mark across fork and exec).
TIME_WRAP = ["/usr/bin/time", "-f", "%M", "-o"]
CASES = ("full", "small", "delta", "crowd")


class BenchError(Exception):
    pass


def log(text):
    print(f"update_vs_rsync: {text}", file=sys.stderr, flush=True)


# ---- /proc readers ----

def read_counters():
    """What was sent in this network namespace: IP octets, UDP datagrams, TCP segments and
    resent segments, and the UDP datagrams dropped because a receive buffer was full."""
    wanted = {"IpExt": ("OutOctets",), "Udp": ("OutDatagrams", "RcvbufErrors"), "Tcp": ("OutSegs", "RetransSegs")}
    values = {}
    for path in ("/proc/net/netstat", "/proc/net/snmp"):
        lines = open(path).read().split("\n")
        for head, row in zip(lines[0::2], lines[1::2]):  # a line of names, then one of values
            name = head.split(":")[0]
            if name in wanted:
                fields = dict(zip(head.split()[1:], row.split()[1:]))
                for key in wanted[name]:
                    values[key] = int(fields[key])
    return values


def proc_stat(pid):
    text = open(f"/proc/{pid}/stat").read()
    return text[text.rfind(")") + 2:].split()  # field n of proc(5) is item n - 3


def cpu_seconds(pid, children=False):
    """User + system seconds of a process (all its threads); with children, also the
    children it has reaped."""
    fields = proc_stat(pid)
    ticks = int(fields[11]) + int(fields[12])
    if children:
        ticks += int(fields[13]) + int(fields[14])
    return ticks / TICK


def peak_rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise BenchError(f"no VmHWM for {pid}")


def rss_kib(pid):
    try:
        pages = int(open(f"/proc/{pid}/statm").read().split()[1])
    except (OSError, IndexError, ValueError):
        return 0
    return pages * os.sysconf("SC_PAGE_SIZE") // 1024


def child_pids(pid):
    try:
        return [int(p) for p in open(f"/proc/{pid}/task/{pid}/children").read().split()]
    except OSError:
        return []


def read_peak(path):
    """The peak memory, KiB, that /usr/bin/time -f %M wrote (its last line)."""
    try:
        return int(open(path).read().split()[-1])
    except (OSError, IndexError, ValueError):
        raise BenchError(f"no peak memory in {path}")


def loadavg():
    return float(open("/proc/loadavg").read().split()[0])


# ---- trees ----

def write_random(path, size, rng):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            chunk = min(left, 4 * MIB)
            f.write(rng.randbytes(chunk))
            left -= chunk


def split_total(total, count, rng, low, high):
    """count sizes drawn from low..high, scaled so that they add up to total exactly."""
    sizes = [rng.randrange(low, high + 1) for _ in range(count)]
    scale = total / sum(sizes)
    sizes = [max(1, int(s * scale)) for s in sizes]
    sizes[-1] += total - sum(sizes)
    return sizes


def make_trees(data, scale):
    """Release folders (each holds game/...), deterministic from fixed seeds."""
    rng = random.Random(20261215)
    full1 = os.path.join(data, "full1")
    for i in range(FULL_FILES):
        path = os.path.join(full1, "game", "data", f"pack{i % 4}", f"level{i:02d}.pak")
        write_random(path, int(FULL_BYTES * scale) // FULL_FILES, rng)
        os.utime(path, (RELEASE_TIME, RELEASE_TIME))
    # The second release: a copy (same times, so rsync's quick check skips what is unchanged)
    # with every fourth file changed in a few places.
    full2 = os.path.join(data, "full2")
    subprocess.run(["cp", "-a", full1, full2], check=True)
    changed = sorted(os.path.join(dp, f) for dp, _, fs in os.walk(full2) for f in fs)[::4][:DELTA_CHANGED_FILES]
    for path in changed:
        size = os.path.getsize(path)
        with open(path, "r+b") as f:
            for _ in range(DELTA_SPOTS):
                f.seek(rng.randrange(0, size - DELTA_SPOT_BYTES))
                f.write(rng.randbytes(DELTA_SPOT_BYTES))
        # A later release has later times; rsync's quick check compares whole seconds.
        os.utime(path, (RELEASE_TIME + DAY_S, RELEASE_TIME + DAY_S))
    small = os.path.join(data, "small")
    for i, size in enumerate(split_total(int(SMALL_BYTES * scale), SMALL_FILES, rng, 2048, 18432)):
        write_random(os.path.join(small, "game", "data", f"set{i % 20:02d}", f"item{i:04d}.dat"), size, rng)
    crowd = os.path.join(data, "crowd")
    for i in range(CROWD_FILES):
        write_random(os.path.join(crowd, "game", "data", f"chunk{i:02d}.pak"), int(CROWD_BYTES * scale) // CROWD_FILES, rng)
    return {"full1": full1, "full2": full2, "small": small, "crowd": crowd,
            "changed": [os.path.relpath(p, full2) for p in changed]}


def tree_size(path):
    return sum(os.path.getsize(os.path.join(dp, f)) for dp, _, fs in os.walk(path) for f in fs)


def same_tree(expected, actual):
    return subprocess.run(["diff", "-r", "-q", expected, actual], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def fresh_folder(path, copy_from=None):
    if os.path.exists(path):
        shutil.rmtree(path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if copy_from is None:
        os.makedirs(os.path.join(path, "game"))
    else:
        subprocess.run(["cp", "-a", copy_from, path], check=True)
    subprocess.run(["sync"], check=True)


# ---- processes ----

class Processes:
    """Every process started here, so that all of them are ended on the way out."""

    def __init__(self):
        self.running = {}

    def start(self, argv, **kwargs):
        # A process group of its own: ending it also ends what runs under a wrapper
        # (/usr/bin/time, eatmydata, strace) and the rsync daemon's connection processes.
        process = subprocess.Popen(argv, process_group=0, **kwargs)
        self.running[process.pid] = process
        return process

    def reap(self, process, status):
        process.returncode = os.waitstatus_to_exitcode(status)
        self.running.pop(process.pid, None)

    def wait(self, process):
        """Waits for one process; returns its resource usage."""
        _, status, usage = os.wait4(process.pid, 0)
        self.reap(process, status)
        return usage

    def stop(self, process, timeout=10):
        if process.pid not in self.running:
            return
        process.terminate()
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        self.running.pop(process.pid, None)

    def stop_all(self):
        for process in list(self.running.values()):
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for process in list(self.running.values()):
            try:
                process.wait(10)
            except (subprocess.TimeoutExpired, ChildProcessError):
                pass
        self.running.clear()


class Sampler(threading.Thread):
    """Calls probe() every interval seconds until stopped; keeps (seconds, value) pairs."""

    def __init__(self, probe, interval):
        super().__init__(daemon=True)
        self.probe, self.interval = probe, interval
        self.samples = []
        self.stopping = threading.Event()

    def run(self):
        start = time.monotonic()
        while not self.stopping.is_set():
            self.samples.append((time.monotonic() - start, self.probe()))
            self.stopping.wait(self.interval)

    def finish(self):
        self.stopping.set()
        self.join()
        return self.samples


def ramp_figures(samples):
    """From (seconds, OutOctets) samples: peak rate over 50 ms, the time until the rate
    first reaches half of it, and the share of the bytes moved by then."""
    if len(samples) < 2:
        return {}
    window = 5
    rates = []
    for i in range(window, len(samples)):
        dt = samples[i][0] - samples[i - window][0]
        if dt > 0:
            rates.append((samples[i][0], (samples[i][1] - samples[i - window][1]) / dt, samples[i][1]))
    if not rates:
        return {}
    peak = max(r for _, r, _ in rates)
    total = samples[-1][1] - samples[0][1]
    for t, r, octets in rates:
        if r >= peak / 2:
            return {"peak_MBps": peak / 1e6, "half_peak_s": t,
                    "share_before_half_peak": (octets - samples[0][1]) / total if total else 0.0}
    return {}


class Bench:
    def __init__(self, args):
        self.args = args
        self.bin = args.bin
        self.procs = Processes()
        self.netns = args.netns
        self.results = []   # one dict per measured run
        self.notes = {}
        self.loads = []
        self.work = args.work

    # -- records --

    def record(self, case, tool, run, **values):
        entry = {"case": case, "tool": tool, "run": run, "load": loadavg()}
        entry.update(values)
        self.loads.append(entry["load"])
        self.results.append(entry)
        shown = ", ".join(f"{k}={v:.3f}" if isinstance(v, float) else f"{k}={v}" for k, v in values.items()
                          if not isinstance(v, (dict, list)))
        log(f"{case} {tool} run {run}: {shown}")

    # -- our programs --

    def publish(self, store, release_dir, name, label):
        peak = os.path.join(self.work, f"publish-{label}.rss")
        start = time.monotonic()
        process = self.procs.start(TIME_WRAP + [peak, f"{self.bin}/server/update-publish", "--quiet", "--name", name,
                                                store, APP, release_dir], stdout=subprocess.DEVNULL)
        usage = self.procs.wait(process)
        if process.returncode != 0:
            raise BenchError(f"update-publish of {release_dir} failed")
        self.record("publish", label, 1, wall_s=time.monotonic() - start,
                    cpu_s=usage.ru_utime + usage.ru_stime, rss_kib=read_peak(peak))

    def start_server(self, store, name):
        log_path = os.path.join(self.work, f"server-{name}.log")
        with open(log_path, "w") as err:
            process = self.procs.start([f"{self.bin}/server/update-server", "--store", store, "--bind", "127.0.0.1",
                                        "--port", "0", "--idle-timeout", str(SERVER_IDLE_TIMEOUT_S)],
                                       stdout=subprocess.DEVNULL, stderr=err)
        for _ in range(200):
            match = re.search(r"listening on UDP [0-9.*]+:(\d+)", open(log_path).read())
            if match:
                return process, int(match.group(1))
            if process.poll() is not None:
                break
            time.sleep(0.05)
        raise BenchError(f"update-server did not start: {open(log_path).read().strip()}")

    def stop_server(self, process):
        peak = peak_rss_kib(process.pid)
        self.procs.stop(process)
        return peak

    def run_updater(self, folder, port, wrap=(), sample=False):
        """One updater run in folder against 127.0.0.1:port; returns its figures."""
        env = dict(os.environ, QUORVANE_UPDATE_SERVER=f"127.0.0.1:{port}")
        out_path = os.path.join(folder, "..", os.path.basename(folder) + ".out")
        peak = os.path.join(folder, "..", os.path.basename(folder) + ".rss")
        before = read_counters()
        sampler = Sampler(lambda: read_counters()["OutOctets"], SAMPLE_S) if sample and self.netns else None
        if sampler:
            sampler.start()
        start = time.monotonic()
        with open(out_path, "w") as out:
            process = self.procs.start(TIME_WRAP + [peak] + list(wrap) + [f"{self.bin}/src/app/updater"], cwd=folder, env=env,
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
            usage = self.procs.wait(process)
        wall = time.monotonic() - start
        time.sleep(SETTLE_S)
        after = read_counters()
        ramp = ramp_figures(sampler.finish()) if sampler else {}
        output = open(out_path).read()
        if "Patch done |D" not in output:
            raise BenchError(f"the updater in {folder} did not finish: {output[-400:]}")
        figures = {"wall_s": wall, "client_cpu_s": usage.ru_utime + usage.ru_stime, "client_rss_kib": read_peak(peak),
                   "patched": output.count("\nPatched: ")}
        if self.netns:
            figures["ip_bytes"] = after["OutOctets"] - before["OutOctets"]
            figures["datagrams"] = after["OutDatagrams"] - before["OutDatagrams"]
            figures["dropped_datagrams"] = after["RcvbufErrors"] - before["RcvbufErrors"]
        figures.update(ramp)
        return figures

    # -- rsync --

    def start_rsync_daemon(self, modules):
        conf = os.path.join(self.work, "rsyncd.conf")
        with open(conf, "w") as f:
            f.write(f"use chroot = no\nuid = {os.getuid()}\ngid = {os.getgid()}\nmax connections = 0\n"
                    f"log file = {os.path.join(self.work, 'rsyncd.log')}\n")
            for name, path in modules.items():
                f.write(f"[{name}]\n    path = {path}\n    read only = yes\n")
        for _ in range(5):
            probe = socket.socket()
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
            probe.close()
            process = self.procs.start(["rsync", "--daemon", "--no-detach", f"--config={conf}", f"--port={port}",
                                        "--address=127.0.0.1"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(100):
                if process.poll() is not None:
                    break
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    return process, port
                except OSError:
                    time.sleep(0.05)
            self.procs.stop(process)
        raise BenchError("the rsync daemon did not start")

    def wait_daemon_children(self, daemon):
        """Until the daemon has reaped every child (so their CPU counts in its totals)."""
        for _ in range(500):
            if not child_pids(daemon.pid):
                return
            time.sleep(0.01)

    def run_rsync(self, daemon, port, module, folder, sample=False):
        self.wait_daemon_children(daemon)
        daemon_cpu = cpu_seconds(daemon.pid, children=True)
        before = read_counters()
        sampler = Sampler(lambda: read_counters()["OutOctets"], SAMPLE_S) if sample and self.netns else None
        if sampler:
            sampler.start()
        peak = folder + ".rss"
        start = time.monotonic()
        process = self.procs.start(TIME_WRAP + [peak, "rsync", "-a", "--stats", f"rsync://127.0.0.1:{port}/{module}/", folder + "/"],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        text = process.stdout.read()
        usage = self.procs.wait(process)
        wall = time.monotonic() - start
        if process.returncode != 0:
            raise BenchError(f"rsync failed: {text[-400:]}")
        time.sleep(SETTLE_S)
        self.wait_daemon_children(daemon)
        after = read_counters()
        ramp = ramp_figures(sampler.finish()) if sampler else {}

        def stat(label):
            match = re.search(label + r": ([\d,]+)", text)
            return int(match.group(1).replace(",", "")) if match else 0

        figures = {"wall_s": wall, "client_cpu_s": usage.ru_utime + usage.ru_stime, "client_rss_kib": read_peak(peak),
                   "server_cpu_s": cpu_seconds(daemon.pid, children=True) - daemon_cpu,
                   "stats_bytes": stat("Total bytes sent") + stat("Total bytes received")}
        if self.netns:
            figures["ip_bytes"] = after["OutOctets"] - before["OutOctets"]
            figures["segments"] = after["OutSegs"] - before["OutSegs"]
            figures["resent_segments"] = after["RetransSegs"] - before["RetransSegs"]
        figures.update(ramp)
        return figures

    def sync_written(self, folder, only=None):
        """Seconds to fsync every file and folder rsync wrote (coreutils sync FILE...)."""
        paths = []
        for dp, dirs, files in os.walk(folder):
            paths.append(dp)
            paths.extend(os.path.join(dp, f) for f in files
                         if only is None or os.path.relpath(os.path.join(dp, f), folder) in only)
        start = time.monotonic()
        subprocess.run(["sync", "--"] + paths, check=True)
        return time.monotonic() - start

    def fsync_share(self, folder, port, label):
        """The time the updater spends inside fsync, from strace (only fsync calls are
        stopped at: --seccomp-bpf), against that run's wall time."""
        trace = os.path.join(self.work, f"strace-{label}.txt")
        figures = self.run_updater(folder, port, wrap=["strace", "--seccomp-bpf", "-f", "-T", "-o", trace,
                                                      "-e", "trace=fsync,fdatasync,syncfs,sync_file_range"])
        inside = 0.0
        calls = 0
        for line in open(trace):
            match = re.search(r"(fsync|fdatasync|syncfs|sync_file_range)\(.*<([\d.]+)>", line)
            if match:
                calls += 1
                inside += float(match.group(2))
        return {"wall_s": figures["wall_s"], "fsync_s": inside, "fsync_calls": calls,
                "fsync_share": inside / figures["wall_s"]}

    # -- cases --

    def case_install(self, case, store, tree, module, daemon, dport):
        server, port = self.start_server(store, case)
        ours_dir = os.path.join(self.work, "dest", f"{case}-ours")
        rsync_dir = os.path.join(self.work, "dest", f"{case}-rsync")
        for run in range(1, self.args.runs + 1):
            fresh_folder(ours_dir)
            cpu = cpu_seconds(server.pid)
            figures = self.run_updater(ours_dir, port, sample=True)
            figures["server_cpu_s"] = cpu_seconds(server.pid) - cpu
            if not same_tree(os.path.join(tree, "game"), os.path.join(ours_dir, "game")):
                raise BenchError(f"{case}: the updater's folder differs from the release")
            self.record(case, "ours", run, **figures)

            fresh_folder(ours_dir)
            figures = self.run_updater(ours_dir, port, wrap=["eatmydata"])
            if not same_tree(os.path.join(tree, "game"), os.path.join(ours_dir, "game")):
                raise BenchError(f"{case}: the updater's folder (no syncs) differs from the release")
            self.record(case, "ours-nosync", run, wall_s=figures["wall_s"], client_cpu_s=figures["client_cpu_s"])

            fresh_folder(rsync_dir)
            figures = self.run_rsync(daemon, dport, module, rsync_dir, sample=True)
            if not same_tree(tree, rsync_dir):
                raise BenchError(f"{case}: rsync's folder differs from the release")
            figures["sync_after_s"] = self.sync_written(rsync_dir)
            self.record(case, "rsync", run, **figures)
        fresh_folder(ours_dir)
        self.record(case, "ours-fsync", 1, **self.fsync_share(ours_dir, port, case))
        self.record(case, "server", 1, server_rss_kib=self.stop_server(server))
        shutil.rmtree(ours_dir)
        shutil.rmtree(rsync_dir)

    def case_delta(self, store, trees, daemon, dport):
        server, port = self.start_server(store, "delta")
        old, new = trees["full1"], trees["full2"]
        ours_dir = os.path.join(self.work, "dest", "delta-ours")
        rsync_dir = os.path.join(self.work, "dest", "delta-rsync")
        for run in range(1, self.args.runs + 1):
            fresh_folder(ours_dir, copy_from=old)
            cpu = cpu_seconds(server.pid)
            figures = self.run_updater(ours_dir, port)
            figures["server_cpu_s"] = cpu_seconds(server.pid) - cpu
            if figures["patched"] != DELTA_CHANGED_FILES:
                raise BenchError(f"delta: {figures['patched']} files patched, not {DELTA_CHANGED_FILES}")
            if not same_tree(new, ours_dir):
                raise BenchError("delta: the updater's folder differs from the new release")
            self.record("delta", "ours", run, **figures)

            fresh_folder(ours_dir, copy_from=old)
            figures = self.run_updater(ours_dir, port, wrap=["eatmydata"])
            self.record("delta", "ours-nosync", run, wall_s=figures["wall_s"], client_cpu_s=figures["client_cpu_s"])

            fresh_folder(rsync_dir, copy_from=old)
            figures = self.run_rsync(daemon, dport, "full2", rsync_dir)
            if not same_tree(new, rsync_dir):
                raise BenchError("delta: rsync's folder differs from the new release")
            figures["sync_after_s"] = self.sync_written(rsync_dir, only=set(trees["changed"]))
            self.record("delta", "rsync", run, **figures)

        fresh_folder(ours_dir, copy_from=old)
        self.record("delta", "ours-fsync", 1, **self.fsync_share(ours_dir, port, "delta"))
        # Cross-check of our count: the same update through udp-impair with no impairment,
        # whose summary gives the UDP payload forwarded each way.
        fresh_folder(ours_dir, copy_from=old)
        relay = self.procs.start([f"{self.bin}/tools/udp-impair", "--target", f"127.0.0.1:{port}", "--listen", "0"],
                                 stdout=subprocess.PIPE, text=True)
        match = re.search(r"listening on [0-9.]+:(\d+)", relay.stdout.readline())
        if not match:
            raise BenchError("udp-impair did not start")
        figures = self.run_updater(ours_dir, int(match.group(1)))
        relay.send_signal(signal.SIGTERM)
        summary = relay.stdout.read()
        self.procs.wait(relay)
        payload = sum(int(v) for v in re.findall(r"forwarded_bytes=(\d+)", summary))
        datagrams = sum(int(v) for v in re.findall(r" forwarded=(\d+)", summary))
        self.record("delta", "ours-relay", 1, udp_payload_bytes=payload, udp_datagrams=datagrams,
                    ip_bytes_through_relay=figures.get("ip_bytes", 0))
        self.record("delta", "server", 1, server_rss_kib=self.stop_server(server))
        shutil.rmtree(ours_dir)
        shutil.rmtree(rsync_dir)

    def crowd_folders(self, root, clients):
        if os.path.exists(root):
            shutil.rmtree(root)
        folders = [os.path.join(root, f"client{i:03d}") for i in range(clients)]
        for folder in folders:
            os.makedirs(os.path.join(folder, "game"))
        subprocess.run(["sync"], check=True)
        return folders

    def wait_all(self, processes):
        """Reaps every process (each started under TIME_WRAP); returns (the time of each
        exit, the largest peak memory, the CPU seconds of all of them)."""
        by_pid = {p.pid: p for p in processes}
        exits, cpu = [], 0.0
        while by_pid:
            pid, status, usage = os.wait4(-1, 0)
            process = by_pid.pop(pid, None) or self.procs.running.get(pid)
            if process is None:
                continue
            self.procs.reap(process, status)
            if process not in processes:
                raise BenchError(f"{process.args[0]} ended during the crowd run")
            exits.append(time.monotonic())
            cpu += usage.ru_utime + usage.ru_stime
            if process.returncode != 0:
                raise BenchError(f"a crowd client failed with exit {process.returncode}")
        peak = max(read_peak(p.args[len(TIME_WRAP)]) for p in processes)
        return exits, peak, cpu

    def case_crowd(self, store, tree, daemon, dport):
        clients = self.args.clients
        root = os.path.join(self.work, "dest", "crowd")
        for run in range(1, self.args.runs + 1):
            server, port = self.start_server(store, f"crowd{run}")
            folders = self.crowd_folders(root, clients)
            env = dict(os.environ, QUORVANE_UPDATE_SERVER=f"127.0.0.1:{port}")
            cpu = cpu_seconds(server.pid)
            before = read_counters()
            start = time.monotonic()
            processes = []
            for folder in folders:
                with open(folder + ".out", "w") as out:
                    processes.append(self.procs.start(TIME_WRAP + [folder + ".rss", f"{self.bin}/src/app/updater"],
                                                      cwd=folder, env=env,
                                                      stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT))
            exits, client_peak, client_cpu = self.wait_all(processes)
            wall = max(exits) - start
            server_cpu = cpu_seconds(server.pid) - cpu
            time.sleep(SETTLE_S)
            after = read_counters()
            server_peak = self.stop_server(server)
            done = sum("Patch done |D" in open(f + ".out").read() for f in folders)
            identical = sum(same_tree(os.path.join(tree, "game"), os.path.join(f, "game")) for f in folders)
            figures = {"wall_s": wall, "client_wall_median_s": statistics.median(e - start for e in exits),
                       "client_cpu_s": client_cpu, "server_cpu_s": server_cpu, "server_rss_kib": server_peak, "client_rss_kib": client_peak,
                       "done": done, "identical": identical}
            if self.netns:
                figures["ip_bytes"] = after["OutOctets"] - before["OutOctets"]
                figures["datagrams"] = after["OutDatagrams"] - before["OutDatagrams"]
                figures["dropped_datagrams"] = after["RcvbufErrors"] - before["RcvbufErrors"]
            self.record("crowd", "ours", run, **figures)
            if identical != clients:
                raise BenchError(f"crowd: only {identical} of {clients} updater folders equal the release")

            folders = self.crowd_folders(root, clients)
            self.wait_daemon_children(daemon)
            daemon_cpu = cpu_seconds(daemon.pid, children=True)

            def daemon_memory():
                children = child_pids(daemon.pid)
                sizes = [rss_kib(p) for p in children]
                return (rss_kib(daemon.pid) + sum(sizes), max(sizes, default=0))

            sampler = Sampler(daemon_memory, RSS_SAMPLE_S)
            sampler.start()
            before = read_counters()
            start = time.monotonic()
            processes = [self.procs.start(TIME_WRAP + [folder + ".rss", "rsync", "-a", f"rsync://127.0.0.1:{dport}/crowd/",
                                                        folder + "/"],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for folder in folders]
            exits, client_peak, client_cpu = self.wait_all(processes)
            wall = max(exits) - start
            self.wait_daemon_children(daemon)
            memory = sampler.finish()
            after = read_counters()
            identical = sum(same_tree(tree, f) for f in folders)
            figures = {"wall_s": wall, "client_wall_median_s": statistics.median(e - start for e in exits),
                       "client_cpu_s": client_cpu,
                       "server_cpu_s": cpu_seconds(daemon.pid, children=True) - daemon_cpu,
                       "server_rss_sum_kib": max(m[0] for _, m in memory),
                       "server_rss_per_process_kib": max(m[1] for _, m in memory),
                       "client_rss_kib": client_peak, "identical": identical}
            if self.netns:
                figures["ip_bytes"] = after["OutOctets"] - before["OutOctets"]
                figures["segments"] = after["OutSegs"] - before["OutSegs"]
                figures["resent_segments"] = after["RetransSegs"] - before["RetransSegs"]
            self.record("crowd", "rsync", run, **figures)
            if identical != clients:
                raise BenchError(f"crowd: only {identical} of {clients} rsync folders equal the release")
        shutil.rmtree(root)

    # -- the whole run --

    def run(self):
        started = datetime.datetime.now(datetime.timezone.utc)
        self.notes["start_utc"] = started.strftime("%Y-%m-%d %H:%M UTC")
        self.notes["load_at_start"] = open("/proc/loadavg").read().split()[:3]
        os.chmod(self.work, 0o755)  # the daemon's module user must reach the trees
        data = os.path.join(self.work, "data")
        log(f"making the trees in {data}")
        trees = make_trees(data, self.args.scale)
        stores = {name: os.path.join(self.work, "stores", name) for name in ("full", "small", "crowd")}
        cases = self.args.cases
        log("publishing")
        if "full" in cases or "delta" in cases:
            self.publish(stores["full"], trees["full1"], "1", "full-first")
            self.publish(stores["full"], trees["full2"], "2", "full-patches")
        if "small" in cases:
            self.publish(stores["small"], trees["small"], "1", "small")
        if "crowd" in cases:
            self.publish(stores["crowd"], trees["crowd"], "1", "crowd")
        daemon, dport = self.start_rsync_daemon({"full1": trees["full1"], "full2": trees["full2"],
                                                 "small": trees["small"], "crowd": trees["crowd"]})
        if "full" in cases:
            self.case_install("full", stores["full"], trees["full2"], "full2", daemon, dport)
        if "small" in cases:
            self.case_install("small", stores["small"], trees["small"], "small", daemon, dport)
        if "delta" in cases:
            self.case_delta(stores["full"], trees, daemon, dport)
        if "crowd" in cases:
            self.case_crowd(stores["crowd"], trees["crowd"], daemon, dport)
        self.procs.stop(daemon)
        finished = datetime.datetime.now(datetime.timezone.utc)
        self.notes["minutes"] = (finished - started).total_seconds() / 60
        self.notes["sizes"] = {name: tree_size(trees[name]) for name in ("full2", "small", "crowd")}


# ---- the report ----

def machine():
    model = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    mem = next(int(l.split()[1]) for l in open("/proc/meminfo") if l.startswith("MemTotal"))
    rsync = subprocess.run(["rsync", "--version"], capture_output=True, text=True).stdout.split("\n")[0]
    return f"{os.cpu_count()} cores ({model}), {mem / MIB:.1f} GiB memory, Linux {os.uname().release}; {rsync.strip()}"


def median(results, case, tool, key):
    values = [r[key] for r in results if r["case"] == case and r["tool"] == tool and key in r]
    return statistics.median(values) if values else None


def run_values(results, case, tool, key):
    return [r[key] for r in results if r["case"] == case and r["tool"] == tool and key in r]


def fmt(value, digits=2):
    if value is None:
        return "n/a"
    if isinstance(value, int):
        return f"{value:,}".replace(",", " ")
    return f"{value:.{digits}f}"


def ramp_text(seconds, share):
    return "n/a" if seconds is None else f"{seconds:.2f} s, {100 * share:.0f}%"


def report(results, notes, args):
    lines = []
    add = lines.append
    loads = [r["load"] for r in results]
    add(f"- Date: {notes['start_utc']}; run took {notes['minutes']:.1f} min; `--runs {args.runs}`"
        f" `--clients {args.clients}`" + (f" `--scale {args.scale}`" if args.scale != 1 else ""))
    add(f"- Machine: {machine()}")
    add(f"- Load average (1 min) at the runs: min {min(loads):.1f}, median {statistics.median(loads):.1f},"
        f" max {max(loads):.1f}")
    add("- Bytes on the wire: " + ("IP bytes sent in the benchmark's own network namespace (headers and "
                                   "acknowledgements included, both directions)" if args.netns else
                                   "not counted (no network namespace); the delta compares payloads: UDP through"
                                   " udp-impair against rsync's --stats"))
    add("")
    add("Medians of the runs; ratio = ours / rsync; CPU = user + system seconds of client and server together.")
    add("")
    add("| case | ours wall s | rsync wall s | ratio | target | met | ours CPU s | rsync CPU s | CPU ratio |"
        " ours bytes | rsync bytes | bytes ratio |")
    add("|---|---:|---:|---:|---|---|---:|---:|---:|---:|---:|---:|")
    targets = {"full": ("time", 1.0), "small": ("time", 1.5), "delta": ("time", 1.0)}
    summary = {}
    for case in ("full", "small", "delta", "crowd"):
        ow, rw = median(results, case, "ours", "wall_s"), median(results, case, "rsync", "wall_s")
        if ow is None or rw is None:
            continue
        oc = (median(results, case, "ours", "client_cpu_s") or 0) + (median(results, case, "ours", "server_cpu_s") or 0)
        rc = (median(results, case, "rsync", "client_cpu_s") or 0) + (median(results, case, "rsync", "server_cpu_s") or 0)
        ob, rb = median(results, case, "ours", "ip_bytes"), median(results, case, "rsync", "ip_bytes")
        relay = next((r for r in results if r["case"] == case and r["tool"] == "ours-relay"), None)
        if ob is None and relay is not None:
            # No namespace to count in: payloads, the relay's UDP against rsync's --stats.
            ob, rb = relay["udp_payload_bytes"], median(results, case, "rsync", "stats_bytes")
        kind, limit = targets.get(case, ("report", None))
        ratio = ow / rw
        met = "—" if limit is None else ("yes" if ratio <= limit else "no")
        target = "report" if limit is None else f"≤ {limit:.1f}x time"
        if case == "delta" and ob is not None and rb:
            target += ", ≤ 0.1x bytes"
            met = ("yes" if ratio <= limit else "no (time)") + (", yes (bytes)" if ob / rb <= 0.1 else ", no (bytes)")
        summary[case] = ratio
        add(f"| {case} | {fmt(ow)} | {fmt(rw)} | **{ratio:.2f}** | {target} | {met} | {fmt(oc)} | {fmt(rc)} |"
            f" {fmt(oc / rc if oc and rc else None)} | {fmt(int(ob) if ob is not None else None)} |"
            f" {fmt(int(rb) if rb is not None else None)} | {fmt(ob / rb if ob is not None and rb else None, 3)} |")
    add("")
    add("Runs (wall seconds, in order):")
    add("")
    for case in ("full", "small", "delta", "crowd"):
        for tool in ("ours", "ours-nosync", "rsync"):
            v = run_values(results, case, tool, "wall_s")
            if v:
                add(f"- {case}, {tool}: " + ", ".join(f"{x:.2f}" for x in v))
    add("")
    add("For the explanation (medians):")
    add("")
    add("| case | ours | ours, syncs made no-ops | rsync | rsync + fsync of what it wrote | time in fsync (one strace run) |"
        " ours: s to half of peak rate, share of bytes before | rsync: same | peak MB/s ours / rsync |")
    add("|---|---:|---:|---:|---:|---|---|---|---|")
    for case in ("full", "small", "delta"):
        ow = median(results, case, "ours", "wall_s")
        if ow is None:
            continue
        ns = median(results, case, "ours-nosync", "wall_s")
        rw = median(results, case, "rsync", "wall_s")
        rs = median(results, case, "rsync", "sync_after_s")
        fs = next((r for r in results if r["case"] == case and r["tool"] == "ours-fsync"), None)
        fs_text = f"{fs['fsync_s']:.2f} s in {fs['fsync_calls']} calls, {100 * fs['fsync_share']:.0f}% of that run's {fs['wall_s']:.2f} s" if fs else "n/a"
        oh, osh = median(results, case, "ours", "half_peak_s"), median(results, case, "ours", "share_before_half_peak")
        rh, rsh = median(results, case, "rsync", "half_peak_s"), median(results, case, "rsync", "share_before_half_peak")
        op, rp = median(results, case, "ours", "peak_MBps"), median(results, case, "rsync", "peak_MBps")
        add(f"| {case} | {fmt(ow)} | {fmt(ns)} | {fmt(rw)} | {fmt(rw + rs if rs is not None else None)} | {fs_text} |"
            f" {ramp_text(oh, osh)} | {ramp_text(rh, rsh)} | {fmt(op, 0)} / {fmt(rp, 0)} |")
    add("")
    if args.netns:
        add("On the wire (medians): ours sends UDP datagrams, of which some are dropped at a full socket"
            " receive buffer and sent again; rsync sends TCP segments (loopback's 64 KiB MTU lets a segment carry"
            " up to 64 KiB).")
        add("")
        add("| case | ours IP bytes | datagrams | dropped (receive buffer full) | rsync IP bytes | segments | resent | rsync --stats bytes |")
        add("|---|---:|---:|---:|---:|---:|---:|---:|")
        for case in ("full", "small", "delta", "crowd"):
            if median(results, case, "ours", "ip_bytes") is None:
                continue
            cells = [median(results, case, "ours", k) for k in ("ip_bytes", "datagrams", "dropped_datagrams")]
            cells += [median(results, case, "rsync", k) for k in ("ip_bytes", "segments", "resent_segments", "stats_bytes")]
            add(f"| {case} | " + " | ".join(fmt(int(c)) if c is not None else "n/a" for c in cells) + " |")
        add("")
    relay = next((r for r in results if r["tool"] == "ours-relay"), None)
    if relay:
        legs = (f" (IP bytes of the same run, both legs of the relay: {fmt(relay['ip_bytes_through_relay'])})"
                if args.netns else "")
        add(f"Delta bytes, cross-check through udp-impair (no impairment): {fmt(relay['udp_payload_bytes'])} bytes of UDP"
            f" payload in {fmt(relay['udp_datagrams'])} datagrams{legs}; rsync --stats (payload, both ways):"
            f" {fmt(int(median(results, 'delta', 'rsync', 'stats_bytes') or 0))} bytes.")
        add("")
    if median(results, "crowd", "ours", "wall_s") is not None:
        add(f"Crowd ({args.clients} clients, {fmt(notes['sizes']['crowd'])} bytes each):")
        add("")
        add("| | ours | rsync |")
        add("|---|---:|---:|")
        add(f"| all clients done, s (median of runs) | {fmt(median(results, 'crowd', 'ours', 'wall_s'))} |"
            f" {fmt(median(results, 'crowd', 'rsync', 'wall_s'))} |")
        add(f"| median client's time, s | {fmt(median(results, 'crowd', 'ours', 'client_wall_median_s'))} |"
            f" {fmt(median(results, 'crowd', 'rsync', 'client_wall_median_s'))} |")
        add(f"| server CPU s | {fmt(median(results, 'crowd', 'ours', 'server_cpu_s'))} |"
            f" {fmt(median(results, 'crowd', 'rsync', 'server_cpu_s'))} |")
        ours_peak = max(run_values(results, "crowd", "ours", "server_rss_kib"))
        add(f"| server peak memory, MiB (largest of the runs) | {ours_peak / 1024:.1f} (target < 256: "
            f"{'yes' if ours_peak < 256 * 1024 else 'no'}) | {max(run_values(results, 'crowd', 'rsync', 'server_rss_sum_kib')) / 1024:.1f}"
            f" (sum over the daemon's processes; {max(run_values(results, 'crowd', 'rsync', 'server_rss_per_process_kib')) / 1024:.1f} the largest one) |")
        add(f"| byte-identical clients, every run | {min(run_values(results, 'crowd', 'ours', 'identical'))}/{args.clients} |"
            f" {min(run_values(results, 'crowd', 'rsync', 'identical'))}/{args.clients} |")
        add(f"| bytes on the wire | {fmt(int(median(results, 'crowd', 'ours', 'ip_bytes') or 0))} |"
            f" {fmt(int(median(results, 'crowd', 'rsync', 'ip_bytes') or 0))} |")
        add("")
    add("Peak memory (ru_maxrss / VmHWM), MiB, largest of the runs:")
    add("")
    add("| program | case | MiB | reference |")
    add("|---|---|---:|---|")
    for case in ("full", "small", "delta", "crowd"):
        v = run_values(results, case, "ours", "client_rss_kib")
        r = run_values(results, case, "rsync", "client_rss_kib")
        if v:
            add(f"| updater | {case} | {max(v) / 1024:.1f} | rsync client {max(r) / 1024:.1f} |")
    for case in ("full", "small", "delta"):
        v = run_values(results, case, "server", "server_rss_kib")
        if v:
            add(f"| update-server | {case} (one server for all runs) | {max(v) / 1024:.1f} | |")
    v = run_values(results, "crowd", "ours", "server_rss_kib")
    if v:
        add(f"| update-server | crowd, {args.clients} clients | {max(v) / 1024:.1f} | rsync daemon, sum of its processes"
            f" {max(run_values(results, 'crowd', 'rsync', 'server_rss_sum_kib')) / 1024:.1f} |")
    for label, text in (("full-first", "first release, 200 MiB, no patches"), ("full-patches", "second release, 10 patches built"),
                        ("small", "1000 small files"), ("crowd", "20 MiB release")):
        v = run_values(results, "publish", label, "rss_kib")
        w = run_values(results, "publish", label, "wall_s")
        if v:
            add(f"| update-publish | {text} | {max(v) / 1024:.1f} | {w[0]:.1f} s |")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", help="build folder holding src/app/updater, server/, tools/")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--clients", type=int, default=100)
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--scale", type=float, default=1.0, help="file sizes times this (for a quick try)")
    parser.add_argument("--work", help="folder for the trees and results (default: a new one in /tmp)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("--netns", action="store_true", help="running in a network namespace of our own")
    parser.add_argument("--out", help="report (Markdown) and raw results (.json beside it)")
    parser.add_argument("--trees-only", metavar="DIR",
                        help="only write the release trees (full1, full2, small, crowd) into DIR, for other benchmarks")
    args = parser.parse_args()
    if args.trees_only:
        if args.scale <= 0:
            parser.error("--scale must be positive")
        trees = make_trees(args.trees_only, args.scale)
        with open(os.path.join(args.trees_only, "changed.txt"), "w") as f:
            f.write("".join(name + "\n" for name in trees["changed"]))
        return 0
    if not args.bin or not args.out:
        parser.error("--bin and --out are needed unless --trees-only")
    args.cases = [c for c in args.cases.split(",") if c]
    for c in args.cases:
        if c not in CASES:
            parser.error(f"unknown case {c}")
    if args.runs < 1 or args.clients < 1 or args.scale <= 0:
        parser.error("--runs, --clients and --scale must be positive")
    made_work = args.work is None
    args.work = args.work or tempfile.mkdtemp(prefix="qv-rsyncbench-")
    os.makedirs(args.work, exist_ok=True)

    def on_signal(number, _frame):
        raise KeyboardInterrupt(f"signal {number}")

    # Also SIGINT: a shell that starts us in the background would have it ignored.
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, on_signal)
    bench = Bench(args)
    status = 0
    try:
        bench.run()
        text = report(bench.results, bench.notes, args)
        with open(args.out, "w") as f:
            f.write(text)
        with open(os.path.splitext(args.out)[0] + ".json", "w") as f:
            json.dump({"notes": bench.notes, "results": bench.results}, f, indent=1)
        print(text)
        log(f"report in {args.out}")
    except (BenchError, subprocess.CalledProcessError, OSError) as error:
        log(f"FAILED: {error}")
        status = 1
    except KeyboardInterrupt:
        log("interrupted")
        status = 130
    finally:
        bench.procs.stop_all()
        if args.keep:
            log(f"work folder kept: {args.work}")
        elif made_work:
            shutil.rmtree(args.work, ignore_errors=True)
        else:
            for part in ("data", "stores", "dest"):
                shutil.rmtree(os.path.join(args.work, part), ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
