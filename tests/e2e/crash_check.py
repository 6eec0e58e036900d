#!/usr/bin/python3
"""Checks what a server killed many times left on disk.

Usage: crash_check.py METRICS_DIR ACK_LOG KILL_LOG WINDOW_MS SEED_DIR
  - every hour file (HH.csv, or HH.csv.gz with one or more gzip members) reads to its end; every line
    ends with a line feed and is a whole record of eight fields with a numeric time stamp (no torn line);
  - every line of the hour files copied into SEED_DIR (as <source>/<HH>.csv, old hours that compression
    takes) is still in the tree, in the plain file, the compressed one or both;
  - every reading acknowledged (ACK_LOG lines "<source> <attribute> <value> <ms>") is in the tree, found
    by its key (source, attribute and value), unless a kill came less than WINDOW_MS after its
    acknowledgement (0: every one). KILL_LOG has a line "<ms> <kind>" for each kill and "<ms> start" for
    each launch; an answer that reached the client after a kill and before the next launch was sent by
    the killed process, so it counts as acknowledged at the kill.
Prints what it found and exits 1 on the first class of fault.
"""
import csv
import gzip
import io
import os
import sys

metrics, ack_log, kill_log, window, seed_dir = sys.argv[1:6]
window = int(window)
HEADER = "timestamp,source,attribute,value,datatype,semantic_type,units,metadata"
faults = []
values = set()
lines_by_hour = {}  # (source, "HH") -> set of lines, plain and compressed together
files = 0

for root, _dirs, names in os.walk(metrics):
    for name in names:
        path = os.path.join(root, name)
        if name.endswith(".csv"):
            raw = open(path, "rb").read()
        elif name.endswith(".csv.gz"):
            try:
                raw = gzip.decompress(open(path, "rb").read())
            except (OSError, EOFError) as e:
                faults.append(f"{path}: does not decompress to its end: {e}")
                continue
        else:
            continue
        files += 1
        if raw and not raw.endswith(b"\n"):
            faults.append(f"{path}: last line is cut short: {raw[-80:]!r}")
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError as e:
            faults.append(f"{path}: not UTF-8 ({e})")
            continue
        src = os.path.basename(root)
        hour = name.split(".")[0]
        bucket = lines_by_hour.setdefault((src, hour), set())
        for n, line in enumerate(text.splitlines(), 1):
            if line == HEADER:
                continue
            fields = next(csv.reader(io.StringIO(line)), [])
            if len(fields) != 8 or not fields[0].lstrip("-").isdigit():
                faults.append(f"{path}:{n}: torn line {line[:120]!r}")
                continue
            bucket.add(line)
            try:
                values.add((fields[1], fields[2], int(float(fields[3]))))
            except ValueError:
                pass  # a reading that is no number is no writer's

seed_lines = 0
if os.path.isdir(seed_dir):
    for src in sorted(os.listdir(seed_dir)):
        for name in sorted(os.listdir(os.path.join(seed_dir, src))):
            have = lines_by_hour.get((src, name.split(".")[0]), set())
            for line in open(os.path.join(seed_dir, src, name), encoding="utf-8").read().splitlines():
                if line == HEADER:
                    continue
                seed_lines += 1
                if line not in have:
                    faults.append(f"old hour {src}/{name}: line lost: {line}")
                    break

events = sorted((int(l.split()[0]), l.split()[1]) for l in open(kill_log) if l.strip())
kills = [at for at, kind in events if kind != "start"]
acked = checked = 0
missing = []
by_source = {}  # source -> [acknowledged, missing]
for l in open(ack_log):
    if not l.strip():
        continue
    src, attr, value, at = l.split()
    value, at = int(value), int(at)
    key = (src, attr, value)
    counts = by_source.setdefault(src, [0, 0])
    counts[0] += 1
    acked += 1
    last = max((e for e in events if e[0] <= at), default=None)
    if last is not None and last[1] != "start":
        at = last[0]
    # A kill within the window after the acknowledgement may take the reading with it.
    if any(at <= k < at + window for k in kills):
        continue
    checked += 1
    if key not in values:
        counts[1] += 1
        before = max((k for k in kills if k < at), default=None)
        after = min((k for k in kills if k >= at), default=None)
        missing.append(f"{src}/{attr}={value} (acknowledged {at - before if before else '-'} ms after a kill, "
                       f"{after - at if after else '-'} ms before the next)")
if missing:
    faults.append(f"{len(missing)} acknowledged readings missing: " + ", ".join(missing[:8]))

print(f"crash check: {files} hour files, {seed_lines} lines of old hours, {len(kills)} kills, "
      f"{acked} readings acknowledged, {checked} of them outside a kill's window, {len(values)} stored; "
      + ", ".join(f"{src}: {n} acknowledged, {lost} missing" for src, (n, lost) in sorted(by_source.items())))
for f in faults[:20]:
    print("  " + f)
sys.exit(1 if faults else 0)
