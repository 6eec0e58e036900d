#!/usr/bin/env bash
# Throughput and memory of the built-in MQTT broker against Debian's mosquitto (no persistence), in one
# run, with Debian's mosquitto clients as users type them (no client ids):
#   fan-in QoS 0   4 `mosquitto_pub -l` of LINES JSON lines each (each one a reading for vaxo), 1 subscriber
#   fan-in plain   the same with plain-number payloads (no reading: the broker's own path)
#   QoS 1          4 publishers of LINES/4 JSON lines each at QoS 1, 1 subscriber at QoS 1
#   fan-out        1 publisher of LINES/20 plain lines, 50 subscribers (QoS 0)
# For each: messages received per second from the first send to the last receipt, how many of those
# expected arrived (a broker drops for a subscriber that falls behind), the resident memory the run adds
# (peak minus before) and the broker's whole peak; then vaxo's rate as a multiple of mosquitto's.
#
# Usage: [WORKERS=n] [IDLE=n] bench/mqtt_broker_bench.sh BIN_FOLDER [LINES]
#   BIN_FOLDER  a release build's bin folder (build/release/bin after `make release`)
#   WORKERS     the broker's `workerNum` (unset: the collector's default, one worker)
#   IDLE        connections without CONNECT (default 15000)
set -euo pipefail
bin=${1:?bin folder of a release build}
lines=${2:-50000}
command -v mosquitto >/dev/null || { echo "mosquitto is not installed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vaxo-mqtt-bench.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
kb() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }
now() { date +%s.%N; }

python3 - "$work" "$lines" <<'PY'
import json, sys
work, n = sys.argv[1], int(sys.argv[2])
with open(work + "/json.txt", "w") as f:
    for i in range(n):
        f.write(json.dumps({"deviceID": "bench%d" % (i % 8), "temp": 20 + (i % 100) / 10, "seq": i}) + "\n")
with open(work + "/plain.txt", "w") as f:
    for i in range(n):
        f.write("%.1f\n" % (20 + (i % 100) / 10))
PY
head -n $((lines / 4)) "$work/json.txt" > "$work/json4.txt"
head -n $((lines / 20)) "$work/plain.txt" > "$work/plain20.txt"

# Counts the lines the subscribers wrote to their files (line-buffered, so each message is written as it
# comes and a reader never holds a subscriber back) and notes when the last one was written; ends at
# TOTAL lines or after 5 s without a new one (messages a broker dropped never come).
cat > "$work/count.py" <<'PY'
import os, sys, time
total, out, files = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
offs = {f: 0 for f in files}
n, grew = 0, time.time()
while n < total and time.time() - grew < 5:
    before = n
    for f in files:
        try:
            with open(f, "rb") as fh:
                fh.seek(offs[f])
                chunk = fh.read()
        except FileNotFoundError:
            continue
        offs[f] += len(chunk)
        n += chunk.count(b"\n")
    if n > before:
        grew = time.time()
    else:
        time.sleep(0.05)
last = max((os.stat(f).st_mtime_ns for f in files if os.path.exists(f)), default=0) / 1e9
with open(out, "w") as fh:
    fh.write("%d %.6f\n" % (n, last))
PY

# run BROKER BPID PORT SCENARIO SUBS SUB_QOS PUBS PUB_QOS FILE: one measured run; prints its line and
# leaves its rate in $work/BROKER.SCENARIO.rate.
run() {
  local name=$1 bpid=$2 port=$3 scen=$4 nsub=$5 sq=$6 npub=$7 pq=$8 file=$9
  local n total before t0 got last peak
  n=$(wc -l < "$file")
  total=$((n * npub * nsub))
  before=$(kb "$bpid" VmRSS)
  local sp=() outs=()
  for i in $(seq 1 "$nsub"); do
    outs+=("$work/$name.$scen.$i.out")
    stdbuf -oL mosquitto_sub -h 127.0.0.1 -p "$port" -q "$sq" -t "bench/$scen/#" > "$work/$name.$scen.$i.out" 2>/dev/null &
    sp+=($!)
  done
  sleep $((1 + nsub / 25))  # every subscriber subscribed
  python3 "$work/count.py" "$total" "$work/$name.$scen.count" "${outs[@]}" &
  local cpid=$!
  t0=$(now)
  local pp=()
  for i in $(seq 1 "$npub"); do
    timeout 120 mosquitto_pub -h 127.0.0.1 -p "$port" -q "$pq" -t "bench/$scen/$i" -l < "$file" &
    pp+=($!)
  done
  wait "${pp[@]}" || true
  wait "$cpid" || true
  kill "${sp[@]}" 2>/dev/null || true
  wait "${sp[@]}" 2>/dev/null || true
  read -r got last < "$work/$name.$scen.count"
  peak=$(kb "$bpid" VmHWM)
  awk -v n="$name" -v got="$got" -v total="$total" -v t0="$t0" -v t1="$last" -v b="$before" -v p="$peak" \
    -v out="$work/$name.$scen.rate" \
    'BEGIN { r = (t1 > t0) ? got / (t1 - t0) : 0
             printf "  %-10s %9.0f msg/s  received %d of %d  in %.2f s  RSS added %d KiB (peak %d KiB)\n",
                    n, r, got, total, t1 - t0, p - b, p
             printf "%.0f\n", r > out }'
}

# mosquitto, no persistence.
mport=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$mport" > "$work/mosquitto.conf"
[ "$(id -u)" -eq 0 ] && echo "user root" >> "$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" > "$work/mosquitto.log" 2>&1 &
mpid=$!
pids+=("$mpid")
for _ in $(seq 100); do mosquitto_pub -h 127.0.0.1 -p "$mport" -t ping -n 2>/dev/null && break; sleep 0.1; done

# vaxo with its broker collector.
wport=$(free_port)
vport=$(free_port)
cp "$bin/vaxo" "$work/vaxo"
cat > "$work/trvaxo.toml" <<TOML
[AppConfig]
management_port = "127.0.0.1:$wport"
mcp_port = "$(free_port)"
[HTTPListener]
addr = "127.0.0.1"
port = "$(free_port)"
[MDNS]
enabled = false
udp_discovery_enabled = false
TOML
(cd "$work" && TMPDIR="$work" exec ./vaxo -noshell > run.log 2>&1) &
vpid=$!
pids+=("$vpid")
base="http://127.0.0.1:$wport"
for _ in $(seq 300); do curl -sf -o /dev/null "$base/onboarding" && break; sleep 0.1; done
token=$(curl -s -X POST "$base/onboarding" -H 'Content-Type: application/json' \
  --data '{"adminCredentials":{"id":"root","password":"rootpw1"}}' | jq -r .payload.token)
curl -s -o /dev/null -X POST "$base/v1/datacollector" -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  --data '{"name":"broker","type":8,"isEnable":true,"config":{"controller":{"options":{"isHost":true,"host":"127.0.0.1","port":"'$vport'"'${WORKERS:+,\"workerNum\":$WORKERS}'}}}}'
for _ in $(seq 100); do mosquitto_pub -h 127.0.0.1 -p "$vport" -t ping -n 2>/dev/null && break; sleep 0.1; done

echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) before the run; $lines lines per publisher; vaxo's broker with ${WORKERS:-the default 1} worker(s)"
scenario() {
  local scen=$1 title=$2
  shift 2
  echo "$title"
  run mosquitto "$mpid" "$mport" "$scen" "$@"
  run vaxo "$vpid" "$vport" "$scen" "$@"
  awk -v m="$(cat "$work/mosquitto.$scen.rate")" -v v="$(cat "$work/vaxo.$scen.rate")" \
    'BEGIN { if (m > 0) printf "  vaxo / mosquitto: %.2f\n", v / m }'
}
scenario fanin "fan-in QoS 0, JSON: 4 publishers x $lines, 1 subscriber" 1 0 4 0 "$work/json.txt"
scenario plain "fan-in QoS 0, plain: 4 publishers x $lines, 1 subscriber" 1 0 4 0 "$work/plain.txt"
scenario qos1 "QoS 1, JSON: 4 publishers x $((lines / 4)), 1 subscriber at QoS 1" 1 1 4 1 "$work/json4.txt"
scenario fanout "fan-out QoS 0, plain: 1 publisher x $((lines / 20)), 50 subscribers" 50 0 1 0 "$work/plain20.txt"

# Connections that never send CONNECT, held open until the broker closes them: 19,000 from one address,
# then IDLE from 60 addresses (each within the broker's share per address); the broker's resident memory
# before, with them open and once they are gone.
idle=${IDLE:-15000}
cat > "$work/idle.py" <<'PY'
import resource, selectors, socket, sys, time
# From 127.0.NET.1 to 127.0.NET.ADDRS: each run a network of its own, as the ports of a run whose side
# closed first stay taken for a minute.
port, n, addrs, net = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
socks = []
for i in range(n):
    s = socket.socket()
    try:
        s.bind(("127.0.%d.%d" % (net, 1 + i % addrs), 0))
        s.connect(("127.0.0.1", port))
    except OSError:
        s.close()
        continue
    s.setblocking(False)
    socks.append(s)
print(len(socks), flush=True)
sys.stdin.readline()  # the peak has been read
sel = selectors.DefaultSelector()
for s in socks:
    sel.register(s, selectors.EVENT_READ)
left, end = len(socks), time.monotonic() + 30
while left and time.monotonic() < end:
    for key, _ in sel.select(1):
        try:
            if key.fileobj.recv(64):
                continue
        except BlockingIOError:
            continue
        except OSError:
            pass
        sel.unregister(key.fileobj)
        left -= 1
print(len(socks) - left, flush=True)
PY
net=0
for flood in "19000 1" "$idle 60"; do
  set -- $flood
  echo "$1 connections without CONNECT from $2 address(es)"
  for b in "mosquitto $mpid $mport" "vaxo $vpid $vport"; do
    set -- $flood $b
    net=$((net + 1))
    before=$(kb "$4" VmRSS)
    coproc IDLE_PY { python3 "$work/idle.py" "$5" "$1" "$2" "$net"; }
    read -r opened <&"${IDLE_PY[0]}"
    sleep 1
    peak=$(kb "$4" VmRSS)
    echo >&"${IDLE_PY[1]}"
    read -r closed <&"${IDLE_PY[0]}" || closed="?"
    wait "$IDLE_PY_PID" 2>/dev/null || true
    sleep 2
    after=$(kb "$4" VmRSS)
    printf "  %-10s opened %d, closed by the broker %s within 30 s; RSS %d KiB before, %d KiB with them open, %d KiB after\n" \
      "$3" "$opened" "$closed" "$before" "$peak" "$after"
  done
done
echo "load $(cut -d' ' -f1-3 /proc/loadavg) after the run"
