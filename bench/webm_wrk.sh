#!/usr/bin/env bash
# Load on the web server with wrk over loopback: the open liveness route and a token-protected JSON route
# (GET /v1/devices, which runs the token check and answers the device list). Prints requests per second
# and latency percentiles for each.
#
# Usage: bench/webm_wrk.sh BIN_FOLDER [SECONDS] [CONNECTIONS] [THREADS]
#   BIN_FOLDER  a release build's bin folder (build/release/bin after `make release`)
set -euo pipefail
bin=${1:?bin folder of a release build}
secs=${2:-10}
conns=${3:-32}
threads=${4:-2}
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vaxo-wrk.XXXXXX")
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
cp "$bin/vaxo" "$work/vaxo"
cat > "$work/trvaxo.toml" <<TOML
[AppConfig]
management_port = "127.0.0.1:$port"
mcp_port = "$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')"
[MDNS]
enabled = false
udp_discovery_enabled = false
TOML

base="http://127.0.0.1:$port"
(cd "$work" && TMPDIR="$work" ./vaxo -noshell > run.log 2>&1) &
pid=$!
for _ in $(seq 300); do curl -fs "$base/isalive" >/dev/null 2>&1 && break; sleep 0.1; done
curl -fs "$base/isalive" >/dev/null || { echo "vaxo did not start" >&2; cat "$work/run.log" >&2; exit 1; }

signup=$(curl -s -X POST -H 'Content-Type: application/json' -d '{"id":"bench","password":"bench-pw-1"}' \
  "$base/users/signup")
token=$(printf '%s' "$signup" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
[ -n "$token" ] || { echo "no token: $signup" >&2; exit 1; }

run() {
  local name=$1 url=$2
  shift 2
  echo "== $name ($url, ${secs}s, $conns connections, $threads threads)"
  wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "$@" "$url" |
    awk '/Requests\/sec/ {print "requests/s: " $2} /^ +(50|90|99)%/ {print "p" substr($1, 1, length($1) - 1) ": " $2}
         /Non-2xx/ {print "non-2xx answers: " $NF} /Socket errors/ {print}'
}

run "liveness" "$base/isalive"
run "token-protected JSON" "$base/v1/devices" -H "Authorization: Bearer $token"
