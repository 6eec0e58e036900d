#!/usr/bin/env python3
"""Many connections from many loopback addresses, for the tests and benchmarks of the servers' bounds.

  flood_conns.py PORT COUNT ADDRESSES [TRICKLE_SECONDS] [PID]

Opens COUNT connections to 127.0.0.1:PORT, spread over ADDRESSES source addresses from 127.0.10.1 on,
sending nothing (or, with TRICKLE_SECONDS > 0, one byte without a line end on each right away and then
every TRICKLE_SECONDS). Prints "opened N", then "held N" (how many the server has not closed a second
later) and, with PID, "rss_kb_before", "rss_kb_open" (the most seen while opening) of that process. Then
it waits until the file named by the environment variable FLOOD_DONE exists (when set), closes them all
and, with PID, prints "rss_kb_after" once the server's resident size has settled.
"""
import os
import resource
import selectors
import socket
import sys
import time


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    port, count, addresses = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    trickle = float(sys.argv[4]) if len(sys.argv) > 4 else 0
    pid = int(sys.argv[5]) if len(sys.argv) > 5 else 0
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 256)), hard))
    if pid:
        print("rss_kb_before %d" % rss_kb(pid), flush=True)
    peak = 0
    socks = []
    for i in range(count):
        s = socket.socket()
        s.bind(("127.0.10.%d" % (1 + i % addresses), 0))
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", port))
            if trickle > 0:
                s.send(b"x")
        except OSError:
            s.close()
            continue
        s.setblocking(False)
        socks.append(s)
        if pid and i % 500 == 0:
            peak = max(peak, rss_kb(pid))
    print("opened %d" % len(socks), flush=True)
    if pid:
        peak = max(peak, rss_kb(pid))
    # Which of them the server has closed (end of stream or reset) within a second.
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
    gone = set()
    end = time.monotonic() + 1
    while time.monotonic() < end:
        for key, _ in sel.select(max(0, end - time.monotonic())):
            try:
                data = key.fileobj.recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                sel.unregister(key.fileobj)
                gone.add(key.fileobj)
    print("held %d" % (len(socks) - len(gone)), flush=True)
    if pid:
        print("rss_kb_open %d" % max(peak, rss_kb(pid)), flush=True)
    done = os.environ.get("FLOOD_DONE")
    last = time.monotonic()
    while done and not os.path.exists(done):
        if trickle > 0 and time.monotonic() - last >= trickle:
            last = time.monotonic()
            for s in socks:
                if s not in gone:
                    try:
                        s.send(b"x")
                    except OSError:
                        gone.add(s)
        time.sleep(0.05)
    for s in socks:
        s.close()
    if pid:
        # Settled: three readings a second apart that do not fall further.
        prev, same = rss_kb(pid), 0
        for _ in range(30):
            time.sleep(1)
            cur = rss_kb(pid)
            same = same + 1 if cur >= prev else 0
            prev = min(prev, cur)
            if same >= 3:
                break
        print("rss_kb_after %d" % prev, flush=True)


if __name__ == "__main__":
    main()
