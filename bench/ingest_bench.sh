#!/usr/bin/env bash
# Ingest end to end, through the running server to the hour files, with wrk over loopback:
#   - posts of 5,000 readings each to `POST /v1/data` (100 devices x 5 metrics x 10 points) from 4 and
#     from 8 clients, once with the time series on the disk and once on tmpfs (/dev/shm);
#   - posts of one reading each to `POST /v1/data` from 16 connections (4 wrk threads);
#   - the same two loads on the HTTP data listener: posts of 5,000 readings each (one body of 5,000 metrics
#     for one device, `POST /v1/data/for/bulk`) from 4 clients, and of one reading each
#     (`POST /v1/data/for/one<n>`) from 16 connections; every listener reply closes its connection, so
#     the management port's one-reading run is made once more with each connection closed after its
#     reply, and the listener's one-reading rate is printed as a ratio of both.
# After each run the server is stopped, the lines of every hour file are counted and compared with the
# readings that were answered 2xx: "missing" must be 0. Prints readings/s, answers other than 2xx, the
# missing count, the server's peak resident memory and the server's CPU time per request.
#
# Usage: bench/ingest_bench.sh BIN_FOLDER [SECONDS] [DISK_FOLDER]
#   BIN_FOLDER   a release build's bin folder (build/release/bin after `make release`)
#   SECONDS      length of each run (30)
#   DISK_FOLDER  where the on-disk runs keep their time series (a fresh folder under build/)
# Environment:
#   SERVER_CPUS, CLIENT_CPUS  CPU lists (as taskset takes them) for the server and for wrk, so that the
#                             two do not share cores; unset: wherever the scheduler puts them
#   RUNS                      "bulk", "one", "dapi" or "all" (the default): which of the runs above
#                             ("dapi": the listener's two runs and the management port's one-reading run)
set -euo pipefail
bin=$(cd "${1:?bin folder of a release build}" && pwd)
secs=${2:-30}
disk_root=${3:-$(pwd)/build/ingest-bench}
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
runs=${RUNS:-all}
server_pin=() client_pin=()
[ -n "${SERVER_CPUS:-}" ] && server_pin=(taskset -c "$SERVER_CPUS")
[ -n "${CLIENT_CPUS:-}" ] && client_pin=(taskset -c "$CLIENT_CPUS")
[ -d /dev/shm ] || { echo "no tmpfs at /dev/shm" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vaxo-ingest.XXXXXX")
pid=
data_dirs=()
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work" "${data_dirs[@]}" "/dev/shm/vaxo-ingest-$$"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# History keeps a reading only within its hour (and the jitter window): every run must end within the hour
# the body's times belong to.
left=$(( 3600 - $(date +%s) % 3600 ))
need=$(( 9 * (secs + 15) + 30 ))
if [ "$left" -lt "$need" ]; then
  echo "waiting ${left}s for the next hour, so that every run ends within one hour"
  sleep "$left"
fi

# One body of 5,000 readings: 10 points a metric, each point a millisecond apart, stamped now (points of
# one metric at one instant would be one reading).
python3 - "$work/bulk.json" <<'PY'
import json, sys, time
now = int(time.time() * 1000)
points = [{"metric": "dev%03d/m%d" % (d, m), "value": d * 10 + m + t / 10, "timestamp": now + t}
          for t in range(10) for d in range(100) for m in range(5)]
json.dump({"dataFormat": "datapoint", "data": points}, open(sys.argv[1], "w"), separators=(",", ":"))
PY
cat > "$work/bulk.lua" <<LUA
local f = io.open("$work/bulk.json", "r")
local body = f:read("*a")
f:close()
request = function()
  return wrk.format("POST", "/v1/data", {["Content-Type"] = "application/json"}, body)
end
LUA
cat > "$work/one.lua" <<'LUA'
local n = 0
request = function()
  n = n + 1
  return wrk.format("POST", "/v1/data", {["Content-Type"] = "application/json"},
                    '{"dataFormat":"datapoint","data":[{"metric":"one' .. (n % 64) .. '/temp","value":' .. (n % 1000) / 10 .. '}]}')
end
LUA

# The listener's loads: one body of 5,000 metrics of the device "bulk", and one reading a request spread
# over 64 devices.
python3 - "$work/dapi_bulk.json" <<'PY'
import json, sys
json.dump({"m%d" % i: i / 10 for i in range(5000)}, open(sys.argv[1], "w"), separators=(",", ":"))
PY
cat > "$work/dapi_bulk.lua" <<LUA
local f = io.open("$work/dapi_bulk.json", "r")
local body = f:read("*a")
f:close()
request = function()
  return wrk.format("POST", "/v1/data/for/bulk", {["Content-Type"] = "application/json"}, body)
end
LUA
# The management port's one-reading load, each connection closed after its reply as the listener does.
sed 's/{\["Content-Type"\] = "application\/json"}/{["Content-Type"] = "application\/json", ["Connection"] = "close"}/' \
  "$work/one.lua" > "$work/one_close.lua"
grep -q '"close"' "$work/one_close.lua"
cat > "$work/dapi_one.lua" <<'LUA'
local n = 0
request = function()
  n = n + 1
  return wrk.format("POST", "/v1/data/for/one" .. (n % 64), {["Content-Type"] = "application/json"},
                    '{"temp":' .. (n % 1000) / 10 .. '}')
end
LUA

# start DATA_DIR: a server with an empty application folder and its series in DATA_DIR.
start() {
  local data_dir=$1 app="$work/app"
  rm -rf "$app" && mkdir -p "$app" "$data_dir"
  port=$(free_port)
  dport=$(free_port)
  cat > "$app/trvaxo.toml" <<TOML
[AppConfig]
management_port = "127.0.0.1:$port"
mcp_port = "$(free_port)"
data_dir = '$data_dir'
application_dir = '$app'
[HTTPListener]
addr = "127.0.0.1"
port = "$dport"
[MDNS]
enabled = false
udp_discovery_enabled = false
TOML
  cp "$bin/vaxo" "$app/vaxo"
  (cd "$app" && TMPDIR="$work" exec "${server_pin[@]}" ./vaxo -noshell > run.log 2>&1) &
  pid=$!
  for _ in $(seq 300); do curl -sf -o /dev/null "http://127.0.0.1:$port/isalive" && return 0; sleep 0.1; done
  echo "vaxo did not start" >&2; cat "$app/run.log" >&2; exit 1
}

# stop: SIGTERM, then waits for the server to write what it has taken; prints its peak RSS first.
stop() {
  rss=$(awk '/VmHWM/ {print $2 " " $3}' "/proc/$pid/status")
  kill -TERM "$pid"
  for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then echo "vaxo did not stop within 60 s" >&2; kill -KILL "$pid"; fi
  wait "$pid" 2>/dev/null || true
  pid=
}

# Lines of every hour file below DATA_DIR, headers left out.
count_lines() {
  local total=0 n f
  while IFS= read -r -d '' f; do
    case "$f" in
      *.csv.gz) n=$(zcat "$f" | grep -vc '^timestamp,source,' || true) ;;
      *) n=$(grep -vc '^timestamp,source,' "$f" || true) ;;
    esac
    total=$((total + n))
  done < <(find "$1" -type f \( -name '*.csv' -o -name '*.csv.gz' \) -print0)
  echo "$total"
}

# The server's CPU time so far (user and system, all threads) in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }

# run NAME DATA_DIR CONNECTIONS THREADS SCRIPT READINGS_PER_REQUEST [PORT_VARIABLE]
#   PORT_VARIABLE  "port" (the management port, the default) or "dport" (the data listener)
run() {
  local name=$1 data_dir=$2 conns=$3 threads=$4 script=$5 per=$6 target=${7:-port}
  data_dirs+=("$data_dir")
  rm -rf "$data_dir"
  start "$data_dir"
  local out cpu_before cpu_after
  cpu_before=$(cpu_ticks)
  out=$("${client_pin[@]}" wrk -t"$threads" -c"$conns" -d"${secs}s" --latency -s "$script" "http://127.0.0.1:${!target}")
  cpu_after=$(cpu_ticks)
  stop
  local requests non2xx acked stored
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  non2xx=${non2xx:-0}
  acked=$(( (requests - non2xx) * per ))
  stored=$(count_lines "$data_dir")
  local missing=$((acked - stored))
  [ "$missing" -lt 0 ] && missing=0
  # Server CPU per request: what the work costs, whatever else the machine is doing at the time.
  local cpu_us
  cpu_us=$(echo "($cpu_after - $cpu_before) * 1000000 / $(getconf CLK_TCK) / $requests" | bc -l)
  rate=$(echo "$acked / $secs" | bc -l)
  printf '%-52s %10.0f readings/s  %6d non-2xx  p99 %-8s %8d missing  peak RSS %s  server CPU %.1f us/request\n' \
    "$name" "$rate" "$non2xx" "$(awk '/^ +99%/ {print $2}' <<<"$out")" "$missing" "$rss" \
    "$cpu_us"
  rm -rf "$data_dir"
}

echo "== ${secs}s each, $(nproc) cores, server on ${SERVER_CPUS:-any}, wrk on ${CLIENT_CPUS:-any}"
if [ "$runs" = all ] || [ "$runs" = bulk ]; then
  for where in disk tmpfs; do
    if [ "$where" = disk ]; then root=$disk_root; else root=/dev/shm/vaxo-ingest-$$; fi
    for c in 4 8; do
      run "5,000 readings per post, $c clients, $where" "$root/bulk$c" "$c" "$c" "$work/bulk.lua" 5000
    done
  done
fi
if [ "$runs" != bulk ]; then
  run "1 reading per post, 16 connections, disk" "$disk_root/one" 16 4 "$work/one.lua" 1
  one_rate=$rate
fi
if [ "$runs" = all ] || [ "$runs" = dapi ]; then
  run "1 reading per post, 16 conn., each closed, disk" "$disk_root/one_close" 16 4 "$work/one_close.lua" 1
  close_rate=$rate
  run "listener: 5,000 readings per post, 4 clients, disk" "$disk_root/dapi_bulk" 4 4 "$work/dapi_bulk.lua" 5000 dport
  run "listener: 1 reading per post, 16 connections, disk" "$disk_root/dapi_one" 16 4 "$work/dapi_one.lua" 1 dport
  printf 'listener one-reading rate / management port'"'"'s: %.2f (kept-alive connections), %.2f (each closed)\n' \
    "$(echo "$rate / $one_rate" | bc -l)" "$(echo "$rate / $close_rate" | bc -l)"
fi
