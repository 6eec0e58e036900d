#!/usr/bin/env bash
# Ingest end to end, through the running server to the hour files, with wrk over loopback:
#   - posts of 5,000 readings each to `POST /v1/data` (100 devices x 5 metrics x 10 points) from 4 and
#     from 8 clients, once with the time series on the disk and once on tmpfs (/dev/shm);
#   - posts of one reading each to `POST /v1/data` from 16 connections (4 wrk threads), on the disk and on
#     tmpfs;
#   - light load: posts of one reading each from one connection, one after another, on the disk: the time
#     one acknowledged write takes (its p99);
#   - the same two loads on the HTTP data listener: posts of 5,000 readings each (one body of 5,000 metrics
#     for one device, `POST /v1/data/for/bulk`) from 4 clients, and of one reading each
#     (`POST /v1/data/for/one<n>`) from 16 connections; every listener reply closes its connection, so
#     the management port's one-reading run is made once more with each connection closed after its
#     reply, and the listener's one-reading rate is printed as a ratio of both.
# After each run the server is stopped, the lines of every hour file are counted and compared with the
# readings that were answered 2xx: "missing" must be 0. Prints readings/s, answers other than 2xx, the
# missing count, the server's peak resident memory and the server's CPU time per request and per reading.
#
# Beside each management-port run (the four bulk runs and the two one-reading runs with kept-alive
# connections) the same load goes to InfluxDB (Debian's `influxdb`, /usr/bin/influxd) right after, as the anchor: its
# defaults except its folders (meta, data and wal in a fresh folder, on the disk or on tmpfs like the
# run's time series), its HTTP listener on a free loopback port, its RPC listener on another, reporting off
# (every other listener is off by default); pinned to the same cores and driven by wrk with the same
# threads, connections and length. It is given the same readings as line protocol, one point a reading
# (`<metric>,device=<device> value=<value> <time>`, `POST /write?db=bench&precision=ms`): a post of the
# 100 devices x 5 metrics x 10 points, each point a millisecond apart, or one point a post. InfluxDB keeps
# one value per series and time, so every post carries times of its own (each wrk thread numbers its
# posts), where vaxo is given the same body each time and keeps each reading. After the run InfluxDB is
# stopped, started again on its folders and asked `SELECT count(value)` over the measurements: what it
# stored, against the points answered 204. A line "vaxo / InfluxDB" follows each pair: the ratio of the
# readings/s and of the server CPU per reading. When InfluxDB is not installed the anchor is left out.
#
# Usage: bench/ingest_bench.sh BIN_FOLDER [SECONDS] [DISK_FOLDER]
#   BIN_FOLDER   a release build's bin folder (build/release/bin after `make release`)
#   SECONDS      length of each run (30)
#   DISK_FOLDER  where the on-disk runs keep their time series (a fresh folder under build/)
# Environment:
#   SERVER_CPUS, CLIENT_CPUS  CPU lists (as taskset takes them) for the server and for wrk, so that the
#                             two do not share cores; unset: wherever the scheduler puts them
#   RUNS                      "bulk", "one", "dapi" or "all" (the default): which of the runs above
#                             ("one": the one-reading runs and the light load; "dapi": the listener's two
#                             runs and the management port's one-reading run on the disk)
#                             InfluxDB runs beside whichever of them has a counterpart
#   ROUNDS                    how many times to make the runs (1); with more than one, the median of each
#                             ratio and of the light load's p99 over the rounds is printed at the end (a
#                             ratio is taken inside its round, vaxo's run and InfluxDB's one after another)
set -euo pipefail
bin=$(cd "${1:?bin folder of a release build}" && pwd)
secs=${2:-30}
disk_root=${3:-$(pwd)/build/ingest-bench}
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
runs=${RUNS:-all}
rounds=${ROUNDS:-1}
server_pin=() client_pin=()
[ -n "${SERVER_CPUS:-}" ] && server_pin=(taskset -c "$SERVER_CPUS")
[ -n "${CLIENT_CPUS:-}" ] && client_pin=(taskset -c "$CLIENT_CPUS")
[ -d /dev/shm ] || { echo "no tmpfs at /dev/shm" >&2; exit 1; }
influxd=/usr/bin/influxd
if [ ! -x "$influxd" ]; then
  echo "InfluxDB is not installed ($influxd): the anchor is left out. To run it beside:" \
       "sudo apt-get install influxdb && sudo systemctl disable --now influxdb" >&2
  influxd=
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vaxo-ingest.XXXXXX")
pid= ipid=
data_dirs=()
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  if [ -n "$ipid" ]; then kill "$ipid" 2>/dev/null || true; wait "$ipid" 2>/dev/null || true; fi
  rm -rf "$work" "${data_dirs[@]}" "/dev/shm/vaxo-ingest-$$"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# Runs of vaxo and of the anchor beside it in a round (each anchor run also starts InfluxDB again to count).
case "$runs" in
  all) vaxo_runs=10 anchor_runs=6 ;;
  bulk) vaxo_runs=4 anchor_runs=4 ;;
  dapi) vaxo_runs=4 anchor_runs=1 ;;
  *) vaxo_runs=3 anchor_runs=2 ;;
esac
[ -n "$influxd" ] || anchor_runs=0

# new_round: waits for the next hour when the round would not end within this one (history keeps a reading
# only within its hour and the jitter window, and the bulk body is stamped at the round's start), then
# makes the round's body of 5,000 readings: 10 points a metric, each point a millisecond apart, stamped
# now (points of one metric at one instant would be one reading).
new_round() {
  local left need
  left=$(( 3600 - $(date +%s) % 3600 ))
  need=$(( (vaxo_runs + 1) * (secs + 15) + anchor_runs * (secs + 30) + 30 ))
  if [ "$left" -lt "$need" ]; then
    echo "waiting ${left}s for the next hour, so that every run ends within one hour"
    sleep "$left"
  fi
  python3 - "$work/bulk.json" <<'PY'
import json, sys, time
now = int(time.time() * 1000)
points = [{"metric": "dev%03d/m%d" % (d, m), "value": d * 10 + m + t / 10, "timestamp": now + t}
          for t in range(10) for d in range(100) for m in range(5)]
json.dump({"dataFormat": "datapoint", "data": points}, open(sys.argv[1], "w"), separators=(",", ":"))
PY
}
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

# The same readings as line protocol for InfluxDB, each post with times of its own: the lines of the bulk
# body in the same order (without their times), and for each wrk thread its number (setup) so that the
# threads' posts do not share times.
python3 - "$work/bulk.lines" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    for t in range(10):
        for d in range(100):
            for m in range(5):
                f.write("%d m%d,device=dev%03d value=%r\n" % (t, m, d, d * 10 + m + t / 10))
PY
anchor_base=$(date +%s%3N)
cat > "$work/anchor_threads.lua" <<'LUA'
local next_id = 0
function setup(thread)
  thread:set("id", next_id)
  next_id = next_id + 1
end
LUA
# anchor_bulk_lua THREADS: post n of thread i carries the times base + (n * THREADS + i) * 10 + 0..9 ms.
anchor_bulk_lua() {
  cat "$work/anchor_threads.lua"
  cat <<LUA
local threads, base = $1, $anchor_base
-- pieces: each line's text, its time (filled in for each post) and its end; slots: where the times go.
local pieces, slots, slot_t = {}, {}, {}
for line in io.lines("$work/bulk.lines") do
  local t, rest = line:match("^(%d+) (.*)$")
  pieces[#pieces + 1] = rest .. " "
  pieces[#pieces + 1] = ""
  slots[#slots + 1] = #pieces
  slot_t[#slots] = tonumber(t)
  pieces[#pieces + 1] = "\n"
end
local n = 0
request = function()
  n = n + 1
  local first = base + (n * threads + id) * 10
  local stamps = {}
  for t = 0, 9 do stamps[t] = string.format("%.0f", first + t) end
  for k = 1, #slots do pieces[slots[k]] = stamps[slot_t[k]] end
  return wrk.format("POST", "/write?db=bench&precision=ms", {}, table.concat(pieces))
end
LUA
}
# anchor_one_lua THREADS: one point a post, the readings of one.lua, post n of thread i at base + n * THREADS + i ms.
anchor_one_lua() {
  cat "$work/anchor_threads.lua"
  cat <<LUA
local threads, base = $1, $anchor_base
local n = 0
request = function()
  n = n + 1
  return wrk.format("POST", "/write?db=bench&precision=ms", {},
                    "temp,device=one" .. (n % 64) .. " value=" .. (n % 1000) / 10 .. " " ..
                    string.format("%.0f", base + n * threads + id))
end
LUA
}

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

# PID's CPU time so far (user and system, all threads) in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# wrk's p99 (as "850.00us", "1.23ms" or "2.00s") in milliseconds.
p99_ms() {
  awk '/^ +99%/ {v = $2; u = v; sub(/[a-z]+$/, "", v); sub(/^[0-9.]+/, "", u);
                 print v * (u == "us" ? 0.001 : u == "s" ? 1000 : u == "m" ? 60000 : 1)}' <<<"$1"
}

# report NAME WRK_OUTPUT READINGS_PER_REQUEST STORED CPU_TICKS: prints a run's line from what wrk said, what
# the server stored and the CPU ticks it spent over the run; sets rate and cpu_reading (us of server CPU per
# reading) for the ratios, and p99 (ms).
report() {
  local name=$1 out=$2 per=$3 stored=$4 ticks=$5
  local requests non2xx acked missing cpu_us
  p99=$(p99_ms "$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  non2xx=${non2xx:-0}
  acked=$(( (requests - non2xx) * per ))
  missing=$((acked - stored))
  [ "$missing" -lt 0 ] && missing=0
  # Server CPU per request: what the work costs, whatever else the machine is doing at the time.
  cpu_us=$(echo "$ticks * 1000000 / $(getconf CLK_TCK) / $requests" | bc -l)
  cpu_reading=$(echo "$cpu_us / $per" | bc -l)
  rate=$(echo "$acked / $secs" | bc -l)
  printf '%-52s %10.0f readings/s  %6d non-2xx  p99 %-8s %8d missing  peak RSS %s  server CPU %.1f us/request, %.2f us/reading\n' \
    "$name" "$rate" "$non2xx" "$(awk '/^ +99%/ {print $2}' <<<"$out")" "$missing" "$rss" \
    "$cpu_us" "$cpu_reading"
}

# run NAME DATA_DIR CONNECTIONS THREADS SCRIPT READINGS_PER_REQUEST [PORT_VARIABLE]
#   PORT_VARIABLE  "port" (the management port, the default) or "dport" (the data listener)
run() {
  local name=$1 data_dir=$2 conns=$3 threads=$4 script=$5 per=$6 target=${7:-port}
  run_name=$name
  data_dirs+=("$data_dir")
  rm -rf "$data_dir"
  start "$data_dir"
  local out cpu_before cpu_after
  cpu_before=$(cpu_ticks "$pid")
  out=$("${client_pin[@]}" wrk -t"$threads" -c"$conns" -d"${secs}s" --latency -s "$script" "http://127.0.0.1:${!target}")
  cpu_after=$(cpu_ticks "$pid")
  stop
  report "$name" "$out" "$per" "$(count_lines "$data_dir")" $((cpu_after - cpu_before))
  rm -rf "$data_dir"
}

# InfluxDB, the anchor. influx_start FOLDER: starts it on FOLDER (meta, data and wal below it, made when
# missing) and waits for its answer to /ping; sets ipid and iport.
influx_start() {
  local dir=$1
  mkdir -p "$dir"
  iport=$(free_port)
  cat > "$dir/influxdb.conf" <<TOML
reporting-disabled = true
bind-address = "127.0.0.1:$(free_port)"
[meta]
  dir = "$dir/meta"
[data]
  dir = "$dir/data"
  wal-dir = "$dir/wal"
[http]
  bind-address = "127.0.0.1:$iport"
TOML
  "${server_pin[@]}" "$influxd" -config "$dir/influxdb.conf" >> "$work/influxd.log" 2>&1 &
  ipid=$!
  for _ in $(seq 600); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$iport/ping")" = 204 ] && return 0
    kill -0 "$ipid" 2>/dev/null || break
    sleep 0.1
  done
  echo "influxd did not start" >&2; tail -20 "$work/influxd.log" >&2; exit 1
}

# influx_stop: SIGTERM and waits for it to end.
influx_stop() {
  kill -TERM "$ipid"
  for _ in $(seq 600); do kill -0 "$ipid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$ipid" 2>/dev/null; then echo "influxd did not stop within 60 s" >&2; kill -KILL "$ipid"; fi
  wait "$ipid" 2>/dev/null || true
  ipid=
}

# influx_query QUERY: the JSON answer of GET /query on the database bench.
influx_query() {
  curl -sfG "http://127.0.0.1:$iport/query" --data-urlencode db=bench --data-urlencode "q=$1"
}

# anchor NAME FOLDER CONNECTIONS THREADS SCRIPT READINGS_PER_REQUEST MEASUREMENTS: the same load on InfluxDB
# in a fresh FOLDER, what it stored counted after it was stopped and started again; then the ratio line
# against the vaxo run just before (its rate and cpu_reading).
anchor() {
  local name=$1 dir=$2 conns=$3 threads=$4 script=$5 per=$6 measurements=$7
  [ -n "$influxd" ] || return 0
  local vaxo_rate=$rate vaxo_cpu=$cpu_reading vaxo_name=$run_name
  data_dirs+=("$dir")
  rm -rf "$dir"
  influx_start "$dir"
  curl -sf -o /dev/null -X POST "http://127.0.0.1:$iport/query" --data-urlencode "q=CREATE DATABASE bench"
  local out cpu_before cpu_after stored
  cpu_before=$(cpu_ticks "$ipid")
  out=$("${client_pin[@]}" wrk -t"$threads" -c"$conns" -d"${secs}s" --latency -s "$script" "http://127.0.0.1:$iport")
  cpu_after=$(cpu_ticks "$ipid")
  rss=$(awk '/VmHWM/ {print $2 " " $3}' "/proc/$ipid/status")
  influx_stop
  influx_start "$dir"
  stored=$(influx_query "SELECT count(value) FROM $measurements" | python3 -c '
import json, sys
print(sum(row[1] for result in json.load(sys.stdin)["results"]
          for series in result.get("series", []) for row in series["values"]))')
  influx_stop
  report "$name" "$out" "$per" "$stored" $((cpu_after - cpu_before))
  local rate_ratio cpu_ratio
  rate_ratio=$(echo "$vaxo_rate / $rate" | bc -l)
  cpu_ratio=$(echo "$vaxo_cpu / $cpu_reading" | bc -l)
  printf '%-52s %10.2fx readings/s, %.2fx server CPU per reading\n' "  vaxo / InfluxDB" "$rate_ratio" "$cpu_ratio"
  printf '%s\t%s\t%s\t%s\t%s\n' "$vaxo_name" "$rate_ratio" "$cpu_ratio" "$vaxo_rate" "$rate" >> "$work/ratios"
  rm -rf "$dir"
}

anchor_name=
[ -n "$influxd" ] && anchor_name="InfluxDB $("$influxd" version | awk '{sub(/^v/, "", $2); print $2}'), same load"
for round in $(seq "$rounds"); do
  new_round
  echo "== round $round of $rounds: ${secs}s each, $(nproc) cores, server on ${SERVER_CPUS:-any}, wrk on" \
       "${CLIENT_CPUS:-any}, load average $(cut -d' ' -f1 /proc/loadavg)${anchor_name:+; each run beside InfluxDB}"
  if [ "$runs" = all ] || [ "$runs" = bulk ]; then
    for where in disk tmpfs; do
      if [ "$where" = disk ]; then root=$disk_root; else root=/dev/shm/vaxo-ingest-$$; fi
      for c in 4 8; do
        run "5,000 readings per post, $c clients, $where" "$root/bulk$c" "$c" "$c" "$work/bulk.lua" 5000
        anchor_bulk_lua "$c" > "$work/anchor_bulk$c.lua"
        anchor "  $anchor_name" "$root/influx-bulk$c" "$c" "$c" "$work/anchor_bulk$c.lua" 5000 m0,m1,m2,m3,m4
      done
    done
  fi
  if [ "$runs" != bulk ]; then
    anchor_one_lua 4 > "$work/anchor_one.lua"
    run "1 reading per post, 16 connections, disk" "$disk_root/one" 16 4 "$work/one.lua" 1
    one_rate=$rate
    anchor "  $anchor_name" "$disk_root/influx-one" 16 4 "$work/anchor_one.lua" 1 temp
  fi
  if [ "$runs" = all ] || [ "$runs" = one ]; then
    run "1 reading per post, 16 connections, tmpfs" "/dev/shm/vaxo-ingest-$$/one" 16 4 "$work/one.lua" 1
    anchor "  $anchor_name" "/dev/shm/vaxo-ingest-$$/influx-one" 16 4 "$work/anchor_one.lua" 1 temp
    run "light load: 1 reading per post, 1 connection, disk" "$disk_root/light" 1 1 "$work/one.lua" 1
    echo "$p99" >> "$work/p99s"
  fi
  if [ "$runs" = all ] || [ "$runs" = dapi ]; then
    run "1 reading per post, 16 conn., each closed, disk" "$disk_root/one_close" 16 4 "$work/one_close.lua" 1
    close_rate=$rate
    run "listener: 5,000 readings per post, 4 clients, disk" "$disk_root/dapi_bulk" 4 4 "$work/dapi_bulk.lua" 5000 dport
    run "listener: 1 reading per post, 16 connections, disk" "$disk_root/dapi_one" 16 4 "$work/dapi_one.lua" 1 dport
    printf 'listener one-reading rate / management port'"'"'s: %.2f (kept-alive connections), %.2f (each closed)\n' \
      "$(echo "$rate / $one_rate" | bc -l)" "$(echo "$rate / $close_rate" | bc -l)"
  fi
done

# The medians over the rounds: of each vaxo / InfluxDB ratio (and of both rates) and of the light load's p99.
if [ "$rounds" -gt 1 ]; then
  echo "== medians of $rounds rounds"
  if [ -s "$work/ratios" ]; then
    python3 - "$work/ratios" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, *figures = line.rstrip("\n").split("\t")
    runs.setdefault(name, []).append([float(f) for f in figures])
for name, r in runs.items():
    median = lambda i: statistics.median(x[i] for x in r)
    print("%-52s %10.2fx readings/s, %.2fx server CPU per reading (vaxo / InfluxDB; rounds: %s);"
          " vaxo %.0f, InfluxDB %.0f readings/s" % (
              name, median(0), median(1), " ".join("%.2f" % x[0] for x in r), median(2), median(3)))
PY
  fi
  if [ -s "$work/p99s" ]; then
    printf '%-52s p99 %.2f ms (rounds: %s)\n' "light load: 1 reading per post, 1 connection, disk" \
      "$(sort -g "$work/p99s" | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}')" \
      "$(tr '\n' ' ' < "$work/p99s" | sed 's/ $//')"
  fi
fi
