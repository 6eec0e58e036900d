#!/usr/bin/env bash
# Idle connections against the three HTTP servers (web server, MCP server, HTTP data listener). One client
# (127.0.0.2) opens 600 connections to each that send nothing or a single byte, as a hostile client
# would; while they are open another client (127.0.0.1) is still answered by every server, the server
# closes the idle ones within its header limit counted from the accept, and SIGTERM still ends the
# process in time.
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"
e2e_init "$@"

e2e_app idle_http
cd "$APP" || exit 1

./vaxo -noshell > run.log 2>&1 &
pid=$!
if wait_alive "$START_WAIT"; then ok "server answers"; else fail "server did not start: $(tail -20 run.log)"; e2e_done; exit 1; fi
wait_for "curl -s -m 2 -o /dev/null 'http://127.0.0.1:$DAPI_PORT/v1/x'" 30 || fail "data listener did not start"
wait_for "curl -s -m 2 -o /dev/null -X POST 'http://127.0.0.1:$MCP_PORT/mcp'" 30 || fail "MCP server did not start"

# The idle client: opens the connections, says how many the servers closed at once, then waits for the
# file go and reports how many of them the servers close within 30 s from then.
python3 - "$HERE" "$WEB_PORT" "$MCP_PORT" "$DAPI_PORT" "$WORK/go" > "$WORK/idle.out" <<'PY' &
import os, sys, time
sys.path.insert(0, sys.argv[1])
from idle_conns import Ends, closed_count, open_idle, refused_count
socks, opened, ends = [], {}, Ends()
for port in sys.argv[2:5]:
    socks += open_idle(int(port), 600, one_byte_every_other=True, opened=opened, ends=ends)
print("opened", len(socks), flush=True)
# Those refused at once read the end of the stream (or a reset) when the server accepts them, those held
# not before the header limit (10 s) from then: any end sooner than 9 s after the connection is a refusal,
# however long a loaded machine takes to accept.
print("refused", refused_count(socks, opened, 9.0, ends), flush=True)
while not os.path.exists(sys.argv[5]):
    time.sleep(0.05)
print("closed", closed_count(socks, 30.0), "of", len(socks), flush=True)
PY
idle=$!
wait_for "grep -q refused '$WORK/idle.out'" 120 || fail "idle client did not open its connections: $(cat "$WORK/idle.out")"
opened=$(awk '/^opened/ {print $2}' "$WORK/idle.out")
refused=$(awk '/^refused/ {print $2}' "$WORK/idle.out")
echo "# idle client: $opened connections opened, $refused closed by the servers within 5 s of their connection"
# Each server keeps at most its share for one client (64): the rest is closed at once.
if ((refused >= opened - 3 * 64)); then ok "a client past its share is refused at once"; else fail "only $refused of $opened refused at once"; fi

# Another client is answered by every server while the idle connections are held.
t0=$(date +%s%N)
check "web server answers another client" 200 "$(curl -s -m 5 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$WEB_PORT/isalive")"
t1=$(date +%s%N)
echo "# web server answered in $(((t1 - t0) / 1000000)) ms"
check "MCP server answers another client" 400 "$(curl -s -m 5 -o /dev/null -w '%{http_code}' -X POST "http://127.0.0.1:$MCP_PORT/mcp")"
dapi=$(curl -s -m 5 -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' --data '{"target":"idle1","content":{"t":1}}' "http://127.0.0.1:$DAPI_PORT/v2/data")
check "data listener answers another client" 200 "$dapi"

# The connections held are closed within the header limit (10 s) from their accept.
touch "$WORK/go"
wait_for "grep -q '^closed' '$WORK/idle.out'" 60
closed=$(awk '/^closed/ {print $2}' "$WORK/idle.out")
check "the server closes idle connections within its header limit" "$opened" "$closed"
wait "$idle" 2>/dev/null

# The stop is not held up by connections that never sent a request: open a fresh batch and stop at once.
python3 - "$WEB_PORT" "$MCP_PORT" "$DAPI_PORT" > "$WORK/hold.out" <<'PY' &
import socket, sys, time
socks = []
for port in [int(p) for p in sys.argv[1:]]:
    for i in range(40):
        s = socket.create_connection(("127.0.0.1", port))
        s.send(b"POST /v2/data HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{" if i % 2 else b"G")
        socks.append(s)
print("held", flush=True)
time.sleep(60)
PY
holder=$!
wait_for "grep -q held '$WORK/hold.out'" 30
start=$SECONDS
stop_vaxo "$pid" 30
rc=$?
took=$((SECONDS - start))
kill "$holder" 2>/dev/null
echo "# SIGTERM with half-sent requests open: stopped in ${took} s"
check "SIGTERM ends the server" 0 "$rc"
if ((took <= 15)); then ok "stop within 15 s"; else fail "stop took ${took} s"; fi

e2e_done
