#!/usr/bin/env bash
# What connections that never send CONNECT cost the MQTT broker: starts vaxo (release build) with the
# broker on a free loopback port, opens COUNT such connections from ADDRESSES loopback addresses, and
# prints the resident size before, the most seen while they were open, and once settled after they closed
# (tests/e2e/flood_conns.py), with the growth over the start in MB.
#   bench/mqtt_flood.sh build/release/bin [COUNT=12000] [ADDRESSES=60]
set -euo pipefail
bin=${1:?folder holding vaxo}
count=${2:-12000}
addresses=${3:-60}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/e2e/lib.sh"
e2e_init "$bin"
e2e_app flood
cd "$APP"
# Room for every connection and the server's own descriptors, within the hard limit (raising that
# needs privileges a shell here may not have).
files=$((count + 1024))
hard=$(ulimit -Hn)
if [ "$hard" != unlimited ] && ((files > hard)); then files=$hard; fi
(ulimit -n "$files" && exec ./vaxo -noshell) >"$WORK/out.log" 2>&1 &
pid=$!
wait_for "curl -sf http://127.0.0.1:$WEB_PORT/isalive" 60 || { echo "vaxo did not start:"; cat "$WORK/out.log"; exit 1; }
base="http://127.0.0.1:$WEB_PORT"
token=$(curl -sf -X POST -H 'Content-Type: application/json' -d '{"id":"admin","password":"secret-pw-1"}' \
  "$base/users/signup" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
mq_port=$(free_port)
curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' -H "Authorization: Bearer $token" "$base/v1/datacollector" \
  -d '{"name":"broker","type":8,"isEnable":true,"config":{"controller":{"options":{"isHost":true,"host":"127.0.0.1","port":"'"$mq_port"'","workerNum":2}}}}'
wait_for "python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", $mq_port), 1)'" 20
out=$(python3 "$here/../tests/e2e/flood_conns.py" "$mq_port" "$count" "$addresses" 0 "$pid")
echo "$out"
awk '/^rss_kb_before/ {b=$2} /^rss_kb_open/ {o=$2} /^rss_kb_after/ {a=$2}
     END {printf "while open: +%.1f MB, after: +%.1f MB\n", (o-b)/1024, (a-b)/1024}' <<<"$out"
stop_vaxo "$pid" 30 >/dev/null || true
