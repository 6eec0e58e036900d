#!/usr/bin/env bash
# Load on the HTTP data listener with wrk over loopback: posts of one reading each (the plain format, 16
# connections by default) and posts of 100 metrics each, all for a handful of devices. Every data reply
# closes its connection, so each request is a new connection, as devices post. Prints requests/s,
# readings/s, latency percentiles and the server's peak resident memory.
#
# Usage: bench/dapi_wrk.sh BIN_FOLDER [SECONDS] [CONNECTIONS] [THREADS]
#   BIN_FOLDER  a release build's bin folder (build/release/bin after `make release`)
set -euo pipefail
bin=${1:?bin folder of a release build}
secs=${2:-10}
conns=${3:-16}
threads=${4:-4}
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vaxo-dapi-wrk.XXXXXX")
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
port=$(free_port)
dport=$(free_port)
cp "$bin/vaxo" "$work/vaxo"
cat > "$work/trvaxo.toml" <<TOML
[AppConfig]
management_port = "127.0.0.1:$port"
mcp_port = "$(free_port)"
[HTTPListener]
addr = "127.0.0.1"
port = "$dport"
[MDNS]
enabled = false
udp_discovery_enabled = false
TOML

data="http://127.0.0.1:$dport"
(cd "$work" && TMPDIR="$work" exec ./vaxo -noshell > run.log 2>&1) &
pid=$!
for _ in $(seq 300); do curl -s -o /dev/null "$data/v1/data/tr" 2>/dev/null && break; sleep 0.1; done
curl -s -o /dev/null "$data/v1/data/tr" || { echo "vaxo did not start" >&2; cat "$work/run.log" >&2; exit 1; }

# One reading per request, spread over 8 devices.
cat > "$work/one.lua" <<'LUA'
local n = 0
request = function()
  n = n + 1
  return wrk.format("POST", "/v1/data/for/dev" .. (n % 8), {["Content-Type"] = "application/json"},
                    '{"temp":' .. (n % 1000) / 10 .. '}')
end
LUA
# 100 metrics per request.
body=$(python3 -c 'import json; print(json.dumps({"m%d" % i: i * 0.5 for i in range(100)}))')
cat > "$work/hundred.lua" <<LUA
local n = 0
local body = '$body'
request = function()
  n = n + 1
  return wrk.format("POST", "/v1/data/for/bulk" .. (n % 8), {["Content-Type"] = "application/json"}, body)
end
LUA

run() {
  local name=$1 per=$2 script=$3
  echo "== $name (${secs}s, $conns connections, $threads threads)"
  wrk -t"$threads" -c"$conns" -d"${secs}s" --latency -s "$script" "$data" |
    awk -v per="$per" '/Requests\/sec/ {print "requests/s: " $2; printf "readings/s: %.0f\n", $2 * per}
         /^ +(50|90|99)%/ {print "p" substr($1, 1, length($1) - 1) ": " $2}
         /Non-2xx/ {print "non-2xx answers: " $NF} /Socket errors/ {print}'
}

run "one reading per request" 1 "$work/one.lua"
run "100 metrics per request" 100 "$work/hundred.lua"
echo "peak RSS: $(awk '/VmHWM/ {print $2 " " $3}' "/proc/$pid/status")"
