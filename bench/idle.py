#!/usr/bin/env python3
"""What an idle server costs, beside Debian's mosquitto and InfluxDB started the same way.

Each server runs on cores 0-3 (`taskset -c 0-3`) with a fresh folder and its listeners on free loopback
ports; this script keeps to cores 4 and 5. For each:
  - start to ready: from the exec to the first answer (vaxo: 200 to GET /isalive on the management port;
    InfluxDB: 204 to GET /ping; mosquitto: its listener accepts), the median of STARTS fresh starts;
  - at ready (the last start): resident size (VmRSS) and thread count;
  - after IDLE seconds with nothing arriving (from 5 s after ready on): resident size, thread count, the
    CPU time the process used over those seconds (utime + stime of /proc/PID/stat) and its threads'
    wake-ups (voluntary and involuntary context switches summed over the threads that lived through the
    whole stretch);
  - vaxo's threads by name, at ready and after the idle stretch.
Then the ratios vaxo / anchor. A missing anchor is named and skipped.

Usage: bench/idle.py BIN_FOLDER [IDLE_SECONDS=30] [STARTS=5]   (BIN_FOLDER: build/release/bin)
"""
import collections
import http.client
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SERVER_CORES = "0-3"
SETTLE = 5  # seconds from ready to the start of the idle stretch
CLIENT_CORES = {4, 5}
TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def http_status(port, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
    try:
        c.request("GET", path)
        return c.getresponse().status
    finally:
        c.close()


def accepts(port):
    with socket.create_connection(("127.0.0.1", port), timeout=1):
        return True


class Server:
    """One kind of server: how to lay out its folder, start it and tell that it is ready."""

    def __init__(self, name, binary):
        self.name, self.binary = name, binary

    def start(self):
        """Starts a fresh copy; gives (process, seconds from exec to ready, folder)."""
        work = tempfile.mkdtemp(prefix=f"idle-{self.name}.")
        argv, ready = self.prepare(work)
        env = dict(os.environ, TMPDIR=work)
        t0 = time.monotonic()
        proc = subprocess.Popen(["taskset", "-c", SERVER_CORES] + argv, cwd=work, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = t0 + 60
        while time.monotonic() < deadline:
            try:
                if ready():
                    return proc, time.monotonic() - t0, work
            except OSError:
                pass
            if proc.poll() is not None:
                break
            time.sleep(0.001)
        proc.kill()
        raise SystemExit(f"{self.name} was not ready within 60 s (see {work})")


class Vaxo(Server):
    def prepare(self, work):
        port = free_port()
        shutil.copy(self.binary, os.path.join(work, "vaxo"))
        with open(os.path.join(work, "trvaxo.toml"), "w") as f:
            f.write(f'[AppConfig]\nmanagement_port = "127.0.0.1:{port}"\nmcp_port = "{free_port()}"\n'
                    f'[HTTPListener]\naddr = "127.0.0.1"\nport = "{free_port()}"\n'
                    "[MDNS]\nenabled = false\nudp_discovery_enabled = false\n")
        return [os.path.join(work, "vaxo"), "-noshell"], lambda: http_status(port, "/isalive") == 200


class Mosquitto(Server):
    def prepare(self, work):
        port = free_port()
        conf = os.path.join(work, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\n")
        return [self.binary, "-c", conf], lambda: accepts(port)


class Influx(Server):
    def prepare(self, work):
        port = free_port()
        conf = os.path.join(work, "influxdb.conf")
        with open(conf, "w") as f:
            f.write(f'reporting-disabled = true\nbind-address = "127.0.0.1:{free_port()}"\n'
                    f'[meta]\n  dir = "{work}/meta"\n'
                    f'[data]\n  dir = "{work}/data"\n  wal-dir = "{work}/wal"\n'
                    f'[http]\n  bind-address = "127.0.0.1:{port}"\n')
        return [self.binary, "-config", conf], lambda: http_status(port, "/ping") == 204


def stop(proc):
    proc.terminate()
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def threads(pid):
    """Thread id -> (name, context switches so far)."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            switches = 0
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
            out[tid] = (name, switches)
        except OSError:
            pass  # the thread ended meanwhile
    return out


def by_name(ts):
    counts = collections.Counter(name for name, _ in ts.values())
    return " ".join(f"{n}" if c == 1 else f"{n}x{c}" for n, c in sorted(counts.items()))


def measure(server, idle, starts):
    times = []
    for i in range(starts):
        proc, took, work = server.start()
        times.append(took)
        if i < starts - 1:
            stop(proc)
            shutil.rmtree(work, ignore_errors=True)
    pid = proc.pid
    at_ready = threads(pid)
    r = {"start_ms": statistics.median(times) * 1000, "starts": times, "rss0": rss_kb(pid),
         "threads0": len(at_ready), "names0": by_name(at_ready)}
    # The idle stretch begins a few seconds after ready: what the start sequence still finishes after
    # its listeners are open (the collectors' starts, sign-in's stand-in hash) is start work, not idling.
    time.sleep(SETTLE)  # a benchmark, not a test: the server is left alone on purpose
    before = threads(pid)
    cpu0, t0 = cpu_ticks(pid), time.monotonic()
    time.sleep(idle)
    cpu1, t1 = cpu_ticks(pid), time.monotonic()
    after = threads(pid)
    wakeups = sum(after[t][1] - before[t][1] for t in after if t in before)
    busiest = sorted(((after[t][1] - before[t][1], after[t][0]) for t in after if t in before), reverse=True)
    r.update(rss1=rss_kb(pid), threads1=len(after), names1=by_name(after),
             cpu_ms=(cpu1 - cpu0) * 1000 / TICKS, wakeups_s=wakeups / (t1 - t0),
             busiest=", ".join(f"{n} {w}" for w, n in busiest[:4] if w > 0) or "none")
    stop(proc)
    shutil.rmtree(work, ignore_errors=True)
    return r


def ratio(a, b):
    return f"{a / b:.2f}x" if b else "-"


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    idle = float(sys.argv[2]) if len(sys.argv) > 2 else 30
    starts = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    mine = CLIENT_CORES & os.sched_getaffinity(0)
    if mine:
        os.sched_setaffinity(0, mine)
    servers = [Vaxo("vaxo", os.path.join(sys.argv[1], "vaxo"))]
    for cls, name, path in ((Mosquitto, "mosquitto", "/usr/sbin/mosquitto"), (Influx, "influxdb", "/usr/bin/influxd")):
        if os.access(path, os.X_OK):
            servers.append(cls(name, path))
        else:
            print(f"{name}: not installed ({path}), left out")
    print(f"servers on cores {SERVER_CORES}, this script on {sorted(mine) or 'any'}; {os.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.1f}; {idle:.0f} s idle from {SETTLE} s after ready; "
          f"start to ready: median of {starts} starts")
    results = {s.name: measure(s, idle, starts) for s in servers}
    rows = [("start to ready (ms)", "start_ms", "{:.0f}"),
            ("resident at ready (MB)", "rss0", None), ("threads at ready", "threads0", "{}"),
            (f"resident after {idle:.0f} s idle (MB)", "rss1", None), (f"threads after {idle:.0f} s idle", "threads1", "{}"),
            (f"CPU over {idle:.0f} s idle (ms)", "cpu_ms", "{:.0f}"), ("wake-ups per second idle", "wakeups_s", "{:.1f}")]
    anchors = [s.name for s in servers[1:]]
    print(f"{'':34}{'vaxo':>10}" + "".join(f"{a:>11}{'ratio':>8}" for a in anchors))
    for label, key, form in rows:
        show = (lambda v: f"{v / 1024:.1f}") if form is None else form.format
        line = f"{label:34}{show(results['vaxo'][key]):>10}"
        for a in anchors:
            line += f"{show(results[a][key]):>11}{ratio(results['vaxo'][key], results[a][key]):>8}"
        print(line)
    for name, r in results.items():
        print(f"{name}: starts {', '.join(f'{t * 1000:.0f}' for t in r['starts'])} ms; "
              f"wake-ups over the idle stretch: {r['busiest']}")
    print(f"vaxo threads at ready: {results['vaxo']['names0']}")
    print(f"vaxo threads after {idle:.0f} s idle: {results['vaxo']['names1']}")


if __name__ == "__main__":
    main()
