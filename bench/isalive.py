#!/usr/bin/env python3
"""Start-up and liveness of the server.

1. Time from exec to the first answer of GET /isalive, median of five fresh starts (a new database each).
2. Idle resident memory and thread count of the last start, once it has settled for two seconds.
3. Twenty concurrent sign-ins while /isalive is polled: the slowest liveness answer (beside the slowest
   of two seconds of polling alone, the machine's own noise), and how many sign-ins were answered 200
   or 503 (the password work's own limit).

Usage: bench/isalive.py BIN_FOLDER     (a release build's bin folder, build/release/bin)
"""
import http.client
import json
import multiprocessing
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def request(port, method, path, body=None, timeout=10):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    headers = {"Content-Type": "application/json"} if body is not None else {}
    c.request(method, path, body=body, headers=headers)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def start(binary, work):
    port = free_port()
    shutil.copy(binary, os.path.join(work, "vaxo"))
    with open(os.path.join(work, "trvaxo.toml"), "w") as f:
        f.write(f'[AppConfig]\nmanagement_port = "127.0.0.1:{port}"\nmcp_port = "{free_port()}"\n'
                "[MDNS]\nenabled = false\nudp_discovery_enabled = false\n")
    env = dict(os.environ, TMPDIR=work)
    t0 = time.monotonic()
    proc = subprocess.Popen([os.path.join(work, "vaxo"), "-noshell"], cwd=work, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = t0 + 30
    while time.monotonic() < deadline:
        try:
            if request(port, "GET", "/isalive", timeout=1)[0] == 200:
                return proc, port, time.monotonic() - t0
        except OSError:
            pass
        time.sleep(0.002)
    proc.kill()
    raise SystemExit("vaxo did not answer /isalive within 30 s")


def stop(proc):
    proc.terminate()
    try:
        proc.wait(15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def poll(port, done, out, seconds):
    """Polls GET /isalive until `done` is set (or for `seconds`); puts (slowest answer, polls) on `out`."""
    worst, polls = 0.0, 0
    end = time.monotonic() + seconds
    while not done.is_set() if done is not None else time.monotonic() < end:
        t = time.monotonic()
        request(port, "GET", "/isalive")
        worst = max(worst, time.monotonic() - t)
        polls += 1
    out.put((worst, polls))


def idle_figures(pid):
    with open(f"/proc/{pid}/status") as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    names = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/comm") as f:
            names.append(f.read().strip())
    return status["VmRSS"].strip(), int(status["Threads"]), sorted(names)


def main():
    binary = os.path.join(sys.argv[1], "vaxo")
    times = []
    for i in range(5):
        work = tempfile.mkdtemp(prefix="vaxo-isalive.")
        proc, port, took = start(binary, work)
        times.append(took)
        if i < 4:
            stop(proc)
            shutil.rmtree(work)
    print(f"isalive after exec: median {statistics.median(times) * 1000:.0f} ms "
          f"(runs: {', '.join(f'{t * 1000:.0f}' for t in times)} ms)")

    time.sleep(2)
    rss, threads, names = idle_figures(proc.pid)
    print(f"idle: RSS {rss}, {threads} threads: {' '.join(names)}")

    status, body = request(port, "POST", "/users/signup", json.dumps({"id": "bench", "password": "bench-pw-1"}))
    if status != 200:
        raise SystemExit(f"sign-up failed: {status} {body!r}")
    # The poller runs in a process of its own, so that the sign-in threads of this script never hold it
    # up (they share one interpreter lock); the same poller first runs alone for the machine's baseline.
    ctx = multiprocessing.get_context("fork")
    idle = ctx.Queue()
    baseline = ctx.Process(target=poll, args=(port, None, idle, 2.0))
    baseline.start()
    idle_worst, idle_polls = idle.get()
    baseline.join()

    answers = []

    def sign_in():
        answers.append(request(port, "POST", "/users/signin",
                               json.dumps({"id": "bench", "password": "bench-pw-1"}), timeout=60)[0])

    done = ctx.Event()
    busy = ctx.Queue()
    poller = ctx.Process(target=poll, args=(port, done, busy, 0))
    poller.start()
    signers = [threading.Thread(target=sign_in) for _ in range(20)]
    for t in signers:
        t.start()
    for t in signers:
        t.join()
    done.set()
    worst, polls = busy.get()
    poller.join()
    print(f"20 concurrent sign-ins: {answers.count(200)} answered 200, {answers.count(503)} answered 503; "
          f"slowest of {polls} liveness answers meanwhile: {worst * 1000:.1f} ms "
          f"(alone: slowest of {idle_polls}: {idle_worst * 1000:.1f} ms)")
    stop(proc)
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
