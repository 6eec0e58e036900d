#!/usr/bin/env bash
# Throughput and memory of the built-in MQTT broker, with one worker and with four, against Debian's
# mosquitto (no persistence), in one run. The clients are bench/mqtt_load (built with the release tree:
# `make release TARGETS="vaxo mqtt_load"`), P publishers and S subscribers on connections of their own
# that publish at full speed for SECONDS:
#   fan-in QoS 0   4 publishers of JSON payloads (each one a reading for vaxo), 1 subscriber
#   fan-in plain   the same with plain-number payloads (no reading: the broker's own path)
#   QoS 1          4 publishers of JSON payloads at QoS 1 (64 unacknowledged each), 1 subscriber at QoS 1
#   fan-out        1 publisher of plain payloads, 50 subscribers (QoS 0)
# For each: publications received per second from the first send to the last receipt, how many of those
# published were not received (a broker may drop QoS 0 for a subscriber that falls behind; what is still
# on its way 30 s after the last publication counts as not received), how many
# acknowledged QoS 1 publications a subscriber still connected never received (always 0 is right), how
# many subscribers the broker disconnected, and the resident memory the run adds (peak minus before).
# Then each vaxo's rate as a multiple of mosquitto's and of vaxo's with one worker.
#
# Usage: [WORKERS="1 4"] [IDLE=n] bench/mqtt_broker_bench.sh BIN_FOLDER [SECONDS]
#   BIN_FOLDER  a release build's bin folder (build/release/bin); mqtt_load is taken from ../bench
#   WORKERS     the broker's `workerNum` values to run (default "1 4")
#   IDLE        connections without CONNECT (default 15000; 0 skips both floods)
set -euo pipefail
bin=${1:?bin folder of a release build}
secs=${2:-5}
workers=${WORKERS:-1 4}
load="$bin/../bench/mqtt_load"
command -v mosquitto >/dev/null || { echo "mosquitto is not installed" >&2; exit 1; }
[ -x "$load" ] || { echo "$load is missing: make release TARGETS=\"vaxo mqtt_load\"" >&2; exit 1; }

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

# run NAME PID PORT SCENARIO mqtt_load-options...: one measured run; prints its line and leaves the rate
# in $work/NAME.SCENARIO.rate.
run() {
  local name=$1 bpid=$2 port=$3 scen=$4
  shift 4
  local before out peak
  before=$(kb "$bpid" VmRSS)
  out=$("$load" "$port" --seconds "$secs" "$@")
  peak=$(kb "$bpid" VmHWM)
  echo "$out" | awk -v n="$name" -v b="$before" -v p="$peak" -v f="$work/$name.$scen.rate" '{
      for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      printf "  %-10s %9.0f msg/s  received %d of %d, dropped %d, acked but missing %d, disconnected %d  RSS added %d KiB\n",
             n, v["rate"], v["unique"], v["expected"], v["dropped"], v["acked_missing"], v["disconnected"], p - b
      printf "%.0f\n", v["rate"] > f }'
}

# mosquitto, no persistence.
mport=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$mport" > "$work/mosquitto.conf"
[ "$(id -u)" -eq 0 ] && echo "user root" >> "$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" > "$work/mosquitto.log" 2>&1 &
mpid=$!
pids+=("$mpid")
for _ in $(seq 100); do mosquitto_pub -h 127.0.0.1 -p "$mport" -t ping -n 2>/dev/null && break; sleep 0.1; done

# vaxo with its broker collector of WORKERS workers, in a folder of its own; sets vpid and vport.
start_vaxo() {
  local w=$1 dir="$work/vaxo-$1" wport base token
  mkdir -p "$dir"
  cp "$bin/vaxo" "$dir/vaxo"
  wport=$(free_port)
  vport=$(free_port)
  cat > "$dir/trvaxo.toml" <<TOML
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
  (cd "$dir" && TMPDIR="$dir" exec ./vaxo -noshell > run.log 2>&1) &
  vpid=$!
  pids+=("$vpid")
  base="http://127.0.0.1:$wport"
  for _ in $(seq 300); do curl -sf -o /dev/null "$base/onboarding" && break; sleep 0.1; done
  token=$(curl -s -X POST "$base/onboarding" -H 'Content-Type: application/json' \
    --data '{"adminCredentials":{"id":"root","password":"rootpw1"}}' | jq -r .payload.token)
  curl -s -o /dev/null -X POST "$base/v1/datacollector" -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data '{"name":"broker","type":8,"isEnable":true,"config":{"controller":{"options":{"isHost":true,"host":"127.0.0.1","port":"'$vport'","workerNum":'$w'}}}}'
  for _ in $(seq 100); do mosquitto_pub -h 127.0.0.1 -p "$vport" -t ping -n 2>/dev/null && break; sleep 0.1; done
}

echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) before the run; $secs s a run; vaxo's broker with $workers worker(s)"
scenarios=(
  "fanin|fan-in QoS 0, JSON: 4 publishers, 1 subscriber|--pubs 4 --subs 1 --payload json"
  "plain|fan-in QoS 0, plain: 4 publishers, 1 subscriber|--pubs 4 --subs 1 --payload plain"
  "qos1|QoS 1, JSON: 4 publishers, 1 subscriber at QoS 1|--pubs 4 --subs 1 --payload json --qos 1 --sub-qos 1 --window 64"
  "fanout|fan-out QoS 0, plain: 1 publisher, 50 subscribers|--pubs 1 --subs 50 --payload plain"
)
for s in "${scenarios[@]}"; do
  IFS='|' read -r scen title opts <<< "$s"
  # shellcheck disable=SC2086
  run mosquitto "$mpid" "$mport" "$scen" $opts > "$work/mosquitto.$scen.line"
done
first=""
for w in $workers; do
  start_vaxo "$w"
  for s in "${scenarios[@]}"; do
    IFS='|' read -r scen title opts <<< "$s"
    # shellcheck disable=SC2086
    run "vaxo-$w" "$vpid" "$vport" "$scen" $opts > "$work/vaxo-$w.$scen.line"
  done
  [ -z "$first" ] && first=$w
  last_vpid=$vpid last_vport=$vport
  [ "$w" = "${workers##* }" ] || { kill "$vpid"; wait "$vpid" 2>/dev/null || true; }
done
for s in "${scenarios[@]}"; do
  IFS='|' read -r scen title opts <<< "$s"
  echo "$title"
  cat "$work/mosquitto.$scen.line"
  for w in $workers; do
    cat "$work/vaxo-$w.$scen.line"
    awk -v m="$(cat "$work/mosquitto.$scen.rate")" -v v="$(cat "$work/vaxo-$w.$scen.rate")" \
      -v one="$(cat "$work/vaxo-$first.$scen.rate")" -v w="$w" -v f="$first" \
      'BEGIN { printf "  vaxo-%s / mosquitto: %.2f", w, (m > 0 ? v / m : 0)
               if (w != f) printf ", / vaxo-%s: %.2f", f, (one > 0 ? v / one : 0)
               printf "\n" }'
  done
done
vpid=$last_vpid vport=$last_vport

# Connections that never send CONNECT, held open until the broker closes them: 19,000 from one address,
# then IDLE from 60 addresses (each within the broker's share per address); the broker's resident memory
# before, with them open and once they are gone.
idle=${IDLE:-15000}
if [ "$idle" -eq 0 ]; then
  echo "load $(cut -d' ' -f1-3 /proc/loadavg) after the run"
  exit 0
fi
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
