#!/usr/bin/env bash
# Idle connections against TCP CSV collectors. The server runs with a table of 2048 descriptors; one client
# opens 1500 connections that send nothing to each of two TCP CSV collectors (3000 in all, more than the
# table holds). The first collector keeps at most its bound of 1024, the second what the descriptor
# reserve leaves, and the rest are closed at once: the web UI, the REST API and the data listener still
# answer another client, a device connected before still sends its lines, and SIGTERM ends the process in
# time.
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"
e2e_init "$@"
for tool in curl jq; do command -v $tool >/dev/null || { echo "$tool is missing"; exit 1; }; done

e2e_app idle_csv
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"

(ulimit -n 2048 && exec ./vaxo -noshell) > run.log 2>&1 &
pid=$!
if wait_alive "$START_WAIT"; then ok "server answers"; else fail "server did not start: $(tail -20 run.log)"; e2e_done; exit 1; fi
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")

CSV1=$(test_port)
CSV2=$(test_port)
for p in "$CSV1" "$CSV2"; do
  req POST /v1/datacollector '{"name":"csv'$p'","type":6,"isEnable":true,"config":{"controller":{"options":{"addr":"Any","port":"'$p'","readTimeout":5,"decoderType":2,"specString":"n:TARGETID;ty:string, n:t;ty:number"}}}}'
  check "TCP CSV collector on $p" 200 "$STATUS"
done
wait_for "python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", $CSV2), 1).close()'" 30

# The idle client: a device connects first, then the idle connections; it reports how many of those the
# server still holds, and the device sends its line when the file send appears.
python3 - "$HERE" "$CSV1" "$CSV2" "$WORK/go" "$WORK/send" > "$WORK/idle.out" <<'PY' &
import os, socket, sys, time
sys.path.insert(0, sys.argv[1])
from idle_conns import held_count, open_idle
device = socket.create_connection(("127.0.0.1", int(sys.argv[2])), 5)
socks = [open_idle(int(port), 1500) for port in sys.argv[2:4]]
# Waits for the collectors to close what is past their bounds (the first's 1024 with the device, then
# the descriptor reserve), for a minute at most: under load they accept thousands of connections slowly.
held1 = held_count(socks[0], 1023, 60)
held2 = held_count(socks[1], 2048 - 64 - 1 - held1, 60)
print("held", held1, held2, flush=True)
while not os.path.exists(sys.argv[5]):
    time.sleep(0.05)
device.sendall(b"csvdev,42\n")
while not os.path.exists(sys.argv[4]):
    time.sleep(0.05)
PY
idle=$!
wait_for "grep -q held '$WORK/idle.out'" 180 || fail "idle client did not open its connections"
read -r _ held1 held2 < "$WORK/idle.out"
echo "# 3000 idle connections offered: the collectors hold $held1 and $held2"
if ((held1 <= 1024)); then ok "a collector holds at most 1024 connections"; else fail "collector holds $held1"; fi
if ((held1 + held2 < 2048 - 64)); then ok "the descriptor reserve is kept"; else fail "held $held1 + $held2"; fi

# Other clients are answered while the connections are held.
t0=$(date +%s%N)
check "web UI answers" 200 "$(curl -s -m 5 -o /dev/null -w '%{http_code}' "$base/")"
t1=$(date +%s%N)
echo "# management port answered in $(((t1 - t0) / 1000000)) ms"
kill -0 "$pid" 2>/dev/null || fail "the server ended: $(tail -5 run.log)"
check "REST API answers" 200 "$(curl -s -m 30 -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $TOKEN" "$base/v1/datacollectors")"
check "data listener answers" 200 "$(curl -s -m 5 -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
  --data '{"target":"idlecsv","content":{"t":1}}' "http://127.0.0.1:$DAPI_PORT/v2/data")"
# A device connected before the flood still gets its readings through.
touch "$WORK/send"
wait_for "curl -sf -H 'Authorization: Bearer $TOKEN' '$base/v1/dashboard/data/csvdev/t' | grep -q 42" 10 &&
  ok "a device's line is read while idle connections are held" || fail "no reading from the device"

start=$SECONDS
stop_vaxo "$pid" 30
rc=$?
took=$((SECONDS - start))
touch "$WORK/go"
wait "$idle" 2>/dev/null
echo "# SIGTERM with the idle connections open: stopped in ${took} s"
check "SIGTERM ends the server" 0 "$rc"
[ "$rc" = 0 ] || tail -30 run.log
if ((took <= 15)); then ok "stop within 15 s"; else fail "stop took ${took} s"; fi

e2e_done
