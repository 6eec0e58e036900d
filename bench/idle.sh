#!/usr/bin/env bash
# What an idle server costs: starts vaxo on a fresh application folder (listeners on free loopback
# ports, discovery off), waits for /isalive and a few quiet seconds, then prints its thread count, its
# resident memory (and how much of it is the program's own pages) and every thread by name (as `top -H`
# shows them). With `mqtt`, the built-in MQTT broker is added first (over REST, on a free loopback port,
# no client), so that what an idle broker costs shows too.
#   bench/idle.sh build/release/bin [settle-seconds] [mqtt]
set -euo pipefail
bin=${1:?folder holding vaxo}
settle=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/e2e/lib.sh"
e2e_init "$bin"
e2e_app idle
cd "$APP"
./vaxo >"$WORK/out.log" 2>&1 &
pid=$!
if ! wait_for "curl -sf http://127.0.0.1:$WEB_PORT/isalive" 60; then
  echo "vaxo did not answer /isalive within 60 s" >&2
  tail -20 "$WORK/out.log" >&2
  exit 1
fi
if [ "${3:-}" == mqtt ]; then
  base="http://127.0.0.1:$WEB_PORT"
  token=$(curl -sf -X POST -H 'Content-Type: application/json' -d '{"id":"admin","password":"secret-pw-1"}' \
    "$base/users/signup" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
  mq_port=$(free_port)
  curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' -H "Authorization: Bearer $token" "$base/v1/datacollector" \
    -d '{"name":"broker","type":8,"isEnable":true,"config":{"controller":{"options":{"isHost":true,"host":"127.0.0.1","port":"'"$mq_port"'","workerNum":2}}}}'
  if ! wait_for "python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", $mq_port), 1)'" 20; then
    echo "the MQTT broker did not listen on $mq_port" >&2
    exit 1
  fi
fi
sleep "$settle"  # a benchmark, not a test: the server is left alone for a while on purpose
echo "threads: $(ls /proc/$pid/task | wc -l)"
grep -E '^(VmRSS|VmSize)' /proc/$pid/status
# What the resident size is made of: the program's own pages (file) against heap and stacks (anonymous).
grep -E '^(Pss_Anon|Pss_File)' "/proc/$pid/smaps_rollup" 2>/dev/null || true
echo "by name:"
for t in /proc/$pid/task/*; do cat "$t/comm"; done | sort | uniq -c | sort -rn
stop_vaxo "$pid" 30 >/dev/null || true
