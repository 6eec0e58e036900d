#!/usr/bin/env bash
# Throughput and memory of the built-in MQTT broker against Debian's mosquitto (no persistence), in one
# run: for each broker one `mosquitto_sub -q 0` on bench/# and 4 `mosquitto_pub -l -q 0` of 50,000 JSON
# lines each. Prints messages/s from the first send to the last receipt, messages received, and the
# resident memory the run adds (peak minus before) with the broker's whole peak.
#
# Usage: bench/mqtt_broker_bench.sh BIN_FOLDER [LINES_PER_PUBLISHER]
#   BIN_FOLDER  a release build's bin folder (build/release/bin after `make release`)
set -euo pipefail
bin=${1:?bin folder of a release build}
lines=${2:-50000}
pubs=4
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

python3 - "$work/lines.txt" "$lines" <<'PY'
import json, sys
with open(sys.argv[1], "w") as f:
    for i in range(int(sys.argv[2])):
        f.write(json.dumps({"deviceID": "bench%d" % (i % 8), "temp": 20 + (i % 100) / 10, "seq": i}) + "\n")
PY

# Counts the subscriber's lines and notes the time of the last one; ends at TOTAL lines or after 5 s
# without one (QoS 0 messages a broker dropped never come).
cat > "$work/count.py" <<'PY'
import os, select, sys, time
total, out = int(sys.argv[1]), sys.argv[2]
n, last, buf = 0, 0.0, b""
fd = sys.stdin.fileno()
while n < total:
    r, _, _ = select.select([fd], [], [], 5)
    if not r:
        break
    chunk = os.read(fd, 1 << 16)
    if not chunk:
        break
    n += chunk.count(b"\n")
    last = time.time()
with open(out, "w") as f:
    f.write("%d %.6f\n" % (n, last))
PY

# run NAME PID PORT: one measured run against the broker of PID listening on PORT.
run() {
  local name=$1 bpid=$2 port=$3 total=$((lines * pubs)) before t0 got last peak
  before=$(kb "$bpid" VmRSS)
  mkfifo "$work/$name.fifo"
  python3 "$work/count.py" "$total" "$work/$name.count" < "$work/$name.fifo" &
  local cpid=$!
  mosquitto_sub -h 127.0.0.1 -p "$port" -i bench-sub -q 0 -t 'bench/#' > "$work/$name.fifo" 2>/dev/null &
  local spid=$!
  sleep 0.5
  t0=$(now)
  local pp=()
  for i in $(seq 1 $pubs); do
    mosquitto_pub -h 127.0.0.1 -p "$port" -i "bench-pub$i" -q 0 -t "bench/$i" -l < "$work/lines.txt" &
    pp+=($!)
  done
  wait "${pp[@]}"
  wait "$cpid" || true
  kill "$spid" 2>/dev/null || true
  wait "$spid" 2>/dev/null || true
  read -r got last < "$work/$name.count"
  peak=$(kb "$bpid" VmHWM)
  awk -v n="$name" -v got="$got" -v total="$total" -v t0="$t0" -v t1="$last" -v b="$before" -v p="$peak" \
    'BEGIN { printf "%-10s %9.0f msg/s  received %d of %d  in %.2f s  RSS added %d KiB (peak %d KiB)\n",
             n, got / (t1 - t0), got, total, t1 - t0, p - b, p }'
}

# mosquitto, no persistence.
mport=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$mport" > "$work/mosquitto.conf"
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
  --data '{"name":"broker","type":8,"isEnable":true,"config":{"controller":{"options":{"isHost":true,"host":"127.0.0.1","port":"'$vport'"}}}}'
for _ in $(seq 100); do mosquitto_pub -h 127.0.0.1 -p "$vport" -t ping -n 2>/dev/null && break; sleep 0.1; done

echo "$pubs publishers x $lines JSON lines, one subscriber, QoS 0"
run mosquitto "$mpid" "$mport"
run vaxo "$vpid" "$vport"
