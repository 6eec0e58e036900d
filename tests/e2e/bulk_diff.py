#!/usr/bin/env python3
"""Helper of bulk_vs_single_test.sh: the readings it posts, and the comparison of what two servers made of
them, one fed bulk bodies and the other the same readings one per request.

  bulk_diff.py make OUT BASE_MS URL_B    the readings: OUT/seed.json, OUT/bulk-*.json (bodies for the bulk
                                         server), OUT/singles.curl (a curl config that posts each reading
                                         alone to URL_B, in the same order), OUT/marker-*.json (closing
                                         readings posted alike to both) and OUT/expect.json
  bulk_diff.py views BASE DUMP           a curl config that fetches the cache's views of the compared paths
                                         into DUMP (the token in the environment's TOKEN)
  bulk_diff.py compare OUT APP_A APP_B DUMP_A DUMP_B LIVE_A LIVE_B
                                         prints one line per check: "ok<TAB>what", "fail<TAB>what: why"
                                         or "known<TAB>what: why" (a difference known and reported)

The readings are the same on every run (a fixed seed) apart from their times, so a failure reproduces.
"""
import glob
import json
import os
import random
import sys

DEVICES = ["d1", "d2", "d3", "d4"]
METRICS = ["a", "b", "s"]  # a: level with spikes past 90; b: a small float; s: a state text
INSTANTS = 40  # after the seed instant
STEP_MS = 10
BULK_SPLIT = [range(1, 31), range(31, INSTANTS + 1)]  # a body over 16 KiB (run on a worker) and one under
SUM_INPUTS = ("a", "b")  # the transform totals/<device> = a + b
SPIKE = 90.0
STATE_DEVICE = "d2"


def body(points):
    return json.dumps({"dataFormat": "datapoint", "data": points}, separators=(",", ":"))


def point(dev, metric, value, ts):
    return {"metric": f"{dev}/{metric}", "value": value, "timestamp": ts}


def readings(base_ms):
    """{instant: [point, ...]} in posting order: instant by instant, device by device, metric by metric."""
    rnd = random.Random(20261218)
    state = {d: "idle" for d in DEVICES}
    out = {}
    for i in range(0, INSTANTS + 1):
        ts = base_ms + i * STEP_MS
        pts = []
        for d in DEVICES:
            a = round(rnd.uniform(20, 80), 2)
            if i > 0 and rnd.random() < 0.12:
                a = round(rnd.uniform(91, 99), 2)
            b = round(rnd.uniform(0, 10), 3)
            if i > 0 and rnd.random() < 0.2:
                state[d] = rnd.choice([x for x in ("idle", "run", "fault") if x != state[d]])
            pts += [point(d, "a", a, ts), point(d, "b", b, ts), point(d, "s", state[d], ts)]
        out[i] = pts
    return out


def make(out_dir, base_ms, url_b):
    base_ms = int(base_ms)
    rd = readings(base_ms)
    with open(os.path.join(out_dir, "seed.json"), "w") as f:
        f.write(body(rd[0]))
    for n, span in enumerate(BULK_SPLIT, 1):
        with open(os.path.join(out_dir, f"bulk-{n}.json"), "w") as f:
            f.write(body([p for i in span for p in rd[i]]))
    singles = [p for i in range(1, INSTANTS + 1) for p in rd[i]]
    with open(os.path.join(out_dir, "singles.curl"), "w") as f:
        for k, p in enumerate(singles):
            if k:
                f.write("next\n")
            f.write(f"url = \"{url_b}\"\n")
            f.write("header = \"Content-Type: application/json\"\n")
            f.write("data = " + json.dumps(body([p])) + "\n")
            f.write("output = \"/dev/null\"\n")
            f.write("max-time = 30\n")
            f.write("write-out = \"%{http_code}\\n\"\n")
    # The closing readings, one request each on both servers: a spike of d1 and a new state of d2, each
    # the last event of its rule, and d1's last sum.
    end_ts = base_ms + (INSTANTS + 1) * STEP_MS
    last_b = {p["metric"]: p["value"] for p in rd[INSTANTS]}["d1/b"]
    markers = [point("d1", "a", 1000, end_ts), point(STATE_DEVICE, "s", "end", end_ts)]
    for n, p in enumerate(markers, 1):
        with open(os.path.join(out_dir, f"marker-{n}.json"), "w") as f:
            f.write(body([p]))
    # What the rules should count: a spike is a reading of a past 90; a change of d2's state is a reading
    # of s that differs from the one before (the seed's reading is d2's first and changes nothing).
    spikes = sum(1 for i in range(1, INSTANTS + 1) for p in rd[i] if p["metric"].endswith("/a") and p["value"] > SPIKE)
    seq = [p["value"] for i in range(0, INSTANTS + 1) for p in rd[i] if p["metric"] == f"{STATE_DEVICE}/s"]
    changes = sum(1 for x, y in zip(seq, seq[1:]) if x != y)
    expect = {
        "readings": len(singles),
        "spikes": spikes + 1,
        "stateChanges": changes + 1,
        "lastSpike": "d1=1000",
        "d1total": 1000 + last_b,
        "d2state": "end",
    }
    with open(os.path.join(out_dir, "expect.json"), "w") as f:
        json.dump(expect, f)


# The paths whose views are compared.
VIEWED = [f"{d}/{m}" for d in DEVICES for m in METRICS] + [f"totals/{d}" for d in DEVICES] + [
    f"alarms/{m}" for m in ("spikes", "lastSpike", "stateChanges", "d2state")]


def views(base, dump):
    """A curl config that fetches, for each viewed path, the latest value, the recent values with their
    milliseconds (the memory query) and, for the devices' metrics, the ring view, into DUMP/<kind>_<node>_<metric>.json."""
    auth = f"header = \"Authorization: Bearer {os.environ['TOKEN']}\"\n"
    transfers = []
    for path in VIEWED:
        name = path.replace("/", "_", 1)
        transfers.append(f"url = \"{base}/v1/dashboard/data/{path}\"\n{auth}output = \"{dump}/latest_{name}.json\"\n")
        query = json.dumps({"metrics": [f"/{path}"], "queryType": "memory", "dataFormat": "rows"})
        transfers.append(f"url = \"{base}/v1/query\"\nheader = \"Content-Type: application/json\"\n"
                         f"data = {json.dumps(query)}\noutput = \"{dump}/memory_{name}.json\"\n")
        if path.split("/")[0] in DEVICES:
            transfers.append(f"url = \"{base}/v1/dashboard/data/buffer/{path}\"\n{auth}output = \"{dump}/ring_{name}.json\"\n")
    print("next\n".join("max-time = 10\n" + t for t in transfers), end="")


class Report:
    def __init__(self):
        self.lines = []
        # Rule events each server dropped (their rule's place taken for 100 ms): what the rules' actions
        # wrote may differ then, a known difference.
        self.drops = [int(n) for n in os.environ.get("RULE_DROPS", "0 0").split()]

    def rules(self, what, good, why):
        if good or not any(self.drops):
            self.check(what, good, why)
        else:
            self.known(what, good, f"{why} (rule events dropped: bulk {self.drops[0]}, single {self.drops[1]})")

    def check(self, what, good, why=""):
        self.lines.append(f"ok\t{what}" if good else f"fail\t{what}: {why}")

    def known(self, what, good, why):
        self.lines.append(f"ok\t{what}" if good else f"known\t{what}: {why}")

    def out(self):
        print("\n".join(self.lines))


def first_diff(a, b):
    for k, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return f"first difference at {k}: [{x}] against [{y}]"
    return f"{len(a)} items against {len(b)}"


def hour_files(app):
    """{path below the metrics folder: [lines]} of every hour file of the server's data folder."""
    files = {}
    for path in glob.glob(os.path.join(app, "**", "metrics", "**", "*.csv"), recursive=True):
        rel = path[path.index(os.sep + "metrics" + os.sep) + 1:]
        with open(path, "rb") as f:
            files[rel] = f.read().decode().split("\n")
    return files


def by_attribute(lines, drop_time):
    """{attribute: [line, ...]} of an hour file's lines (without the header), each without its time when
    drop_time: the times of derived values are the times they were computed."""
    out = {}
    for line in lines[1:]:
        if not line:
            continue
        fields = line.split(",")
        out.setdefault(fields[2], []).append(",".join(fields[1:]) if drop_time else line)
    return out


def instants(lines):
    """The header of an hour file, then its lines cut at every change of time: [(time, sorted lines)]."""
    out = [(lines[0], [])]
    for line in lines[1:]:
        if not line:
            continue
        t = line.split(",", 1)[0]
        if not out or out[-1][0] != t:
            out.append((t, []))
        out[-1][1].append(line)
    return [(t, sorted(ls)) for t, ls in out]


def complete_positions():
    """For each device, the positions in the single server's sequence of totals/<device> of the results
    made once every input of an instant was in: the result the bulk server makes for that instant.

    A result is made for each message carrying a or b of the device. The seed comes in one body on both
    servers (one result), each later instant one reading a message on the single server (a result for a
    and one for b, the second the complete one), the closing d1/a alone (one result)."""
    pos = {}
    for d in DEVICES:
        seq = [0]  # the seed's result
        k = 1
        for _ in range(1, INSTANTS + 1):
            k += len(SUM_INPUTS)
            seq.append(k - 1)
        if d == "d1":
            seq.append(k)  # the closing spike
        pos[d] = seq
    return pos


def compare(out_dir, app_a, app_b, dump_a, dump_b, live_a, live_b):
    r = Report()
    expect = json.load(open(os.path.join(out_dir, "expect.json")))
    fa, fb = hour_files(app_a), hour_files(app_b)

    # Hour files: the same files; the devices' files line for line; derived values by their values.
    r.check("the same hour files", sorted(fa) == sorted(fb), f"bulk {sorted(fa)} single {sorted(fb)}")
    for rel in sorted(set(fa) & set(fb)):
        node = rel.split("/")[-2]
        la, lb = fa[rel], fb[rel]
        if node in DEVICES:
            exact = la == lb
            same_instants = instants(la) == instants(lb)
            r.check(f"hour file {rel}: the same lines, instant by instant", same_instants, first_diff(instants(la), instants(lb)))
            per_a, per_b = by_attribute(la, False), by_attribute(lb, False)
            r.check(f"hour file {rel}: each metric's lines in the same order", per_a == per_b,
                    "; ".join(f"{m}: {first_diff(per_a.get(m, []), per_b.get(m, []))}" for m in METRICS
                              if per_a.get(m) != per_b.get(m)))
            if same_instants:
                r.known(f"hour file {rel}: byte for byte", exact, first_diff(la, lb) +
                        " (the lines of one instant: the bulk body's message writes its readings in its map's order)")
        elif node == "totals":
            per_a, per_b = by_attribute(la, True), by_attribute(lb, True)
            pos = complete_positions()
            for d in DEVICES:
                got_a, got_b = per_a.get(d, []), per_b.get(d, [])
                want = [got_b[k] for k in pos[d] if k < len(got_b)]
                r.check(f"hour file {rel}: {d}'s sums, one per instant, those of the single server once the instant's readings were in",
                        got_a == want and len(want) == len(pos[d]), first_diff(got_a, want) + f" ({len(got_b)} single results)")
        else:
            per_a, per_b = by_attribute(la, True), by_attribute(lb, True)
            r.rules(f"hour file {rel}: each metric's values in the same order", per_a == per_b,
                    "; ".join(f"{m}: {first_diff(per_a.get(m, []), per_b.get(m, []))}" for m in sorted(set(per_a) | set(per_b))
                              if per_a.get(m) != per_b.get(m)))

    # The REST views of the cache, as fetched into the dump folders: ring views (whole seconds), memory
    # rows (milliseconds) and latest values.
    names = sorted(os.listdir(dump_a))
    r.check("the same views fetched", names == sorted(os.listdir(dump_b)), "")
    pos = complete_positions()
    for name in names:
        a = json.load(open(os.path.join(dump_a, name)))
        b = json.load(open(os.path.join(dump_b, name)))
        kind, node, metric = name[:-5].split("_", 2)
        what = f"{kind} view of /{node}/{metric}"
        if node in DEVICES:
            r.check(what, a == b, first_diff(json.dumps(a).split("], ["), json.dumps(b).split("], [")))
        elif kind == "memory":
            va = [row[1] for row in a.get("data", [])]
            vb = [row[1] for row in b.get("data", [])]
            if node == "totals":
                want = [vb[k] for k in pos[metric] if k < len(vb)]
                r.check(f"{what}: one sum per instant, the single server's once the instant's readings were in",
                        va == want and len(want) == len(pos[metric]), first_diff(va, want) + f" ({len(vb)} single results)")
            else:
                r.rules(f"{what}: the same values in the same order", va == vb, first_diff(va, vb))
        elif kind == "latest":
            (r.rules if node == "alarms" else r.check)(f"{what}: the same value", a.get("Val") == b.get("Val"),
                                                        f"{a.get('Val')} against {b.get('Val')}")

    # Rule firings: what their actions counted and wrote.
    for side, dump in (("bulk", dump_a), ("single", dump_b)):
        for metric in ("spikes", "stateChanges"):
            got = json.load(open(os.path.join(dump, f"latest_alarms_{metric}.json"))).get("Val")
            r.rules(f"{side} server: the rule counted {metric} as the readings call for", got == expect[metric],
                    f"want {expect[metric]} got {got}")

    compare_live(r, live_a, live_b, pos)
    r.out()


def compare_live(r, live_a, live_b, pos):
    # Live data: the events one subscriber received, as (time, value) per device and metric; the derived
    # values by value (their time is when they were computed). Live events are offered to the broker for
    # one second each and dropped silently when it has not taken them by then (datacache/events.h): a
    # bulk body's burst on a loaded machine can lose some where one reading a request, each event alone,
    # does not. So each side's events must be in order and agree wherever both have an instant; an
    # instant one side lacks is a known difference, and so are the derived sums once any was lost.
    ea, eb = live_events(live_a), live_events(live_b)
    r.check("live data: the same devices", sorted(ea) == sorted(eb), f"{sorted(ea)} against {sorted(eb)}")
    lost = {"bulk": 0, "single": 0}
    for node in sorted(set(ea) & set(eb)):
        if node not in DEVICES:
            continue
        for metric in sorted(set(ea[node]) | set(eb[node])):
            sa, sb = ea[node].get(metric, []), eb[node].get(metric, [])
            what = f"live data of /{node}/{metric}"
            ordered = all(instant(x[0]) < instant(y[0]) for s in (sa, sb) for x, y in zip(s, s[1:]))
            by_time = lambda s: sorted(s, key=lambda e: instant(e[0]))
            r.check(f"{what}: in the order of their times", ordered, first_diff(sa, by_time(sa)) + " / " + first_diff(sb, by_time(sb)))
            da, db = dict(sa), dict(sb)
            both = sorted(set(da) & set(db))
            r.check(f"{what}: the same values", [da[t] for t in both] == [db[t] for t in both],
                    first_diff([(t, da[t]) for t in both], [(t, db[t]) for t in both]))
            lost["bulk"] += len(set(db) - set(da))
            lost["single"] += len(set(da) - set(db))
            r.known(f"{what}: the same instants", sa == sb,
                    first_diff(sa, sb) + f" (instants only the single server sent: {len(set(db) - set(da))}, only the bulk one: "
                    f"{len(set(da) - set(db))}; an event the broker has not taken within 1 s is dropped)")
    for node in sorted(set(ea) & set(eb)):
        if node in DEVICES:
            continue
        for metric in sorted(set(ea[node]) | set(eb[node])):
            sa, sb = ea[node].get(metric, []), eb[node].get(metric, [])
            what = f"live data of /{node}/{metric}"
            va, vb = [v for _, v in sa], [v for _, v in sb]
            if node == "totals":
                want = [vb[k] for k in pos[metric] if k < len(vb)]
                good = va == want and len(want) == len(pos[metric])
                why = first_diff(va, want) + f" ({len(vb)} single events)"
                label = f"{what}: one sum per instant, the single server's once the instant's readings were in"
                if good or not any(lost.values()):
                    r.check(label, good, why)
                else:
                    r.known(label, good, f"{why} (device events dropped: bulk {lost['bulk']}, single {lost['single']})")
            elif va == vb or not any(lost.values()):
                r.rules(f"{what}: the same values in the same order", va == vb, first_diff(va, vb))
            else:
                r.known(f"{what}: the same values in the same order", False,
                        first_diff(va, vb) + f" (device events dropped: bulk {lost['bulk']}, single {lost['single']})")


def instant(text):
    """An event's RFC 3339 time ("...T02:02:09.61Z", up to nine fraction digits) as (seconds text, nanoseconds)."""
    whole, _, frac = text.rstrip("Z").partition(".")
    return whole, int((frac + "000000000")[:9])


def live_events(path):
    """{node: {metric: [(time, value)]}} of a subscriber's output ("topic payload" lines)."""
    out = {}
    with open(path) as f:
        for line in f:
            if not line.startswith("tr/v1/data/"):
                continue
            topic, _, payload = line.rstrip("\n").partition(" ")
            ev = json.loads(payload)
            node = ev.pop("nodeID")
            t = ev.pop("timestamp")
            for metric, value in ev.items():
                out.setdefault(node, {}).setdefault(metric, []).append((t, value))
    return out


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(*sys.argv[2:5])
    elif sys.argv[1] == "views":
        views(*sys.argv[2:4])
    elif sys.argv[1] == "compare":
        compare(*sys.argv[2:9])
    else:
        sys.exit(f"unknown command {sys.argv[1]}")
