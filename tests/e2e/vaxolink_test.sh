#!/usr/bin/env bash
# vaxolink's command line and its life as a process, with no server to talk to: usage and bad options,
# answers for the client while the server is down, the stdin line limit and what passes it, log levels,
# the end of input and SIGTERM. (With a real server and the MCP SDK's client: tests/e2e/mcp/vaxolink.test.mjs.)
source "$(dirname "$0")/lib.sh"
e2e_init "$@"
VL="$BIN/vaxolink"
DOWN="http://127.0.0.1:$(test_port)/mcp"

# --- usage
"$VL" -h >/dev/null 2>"$WORK/help.txt"
check "-h ends with status 0" 0 $?
contains "-h prints the usage on stderr" "  -server string" "$(cat "$WORK/help.txt")"
contains "usage shows defaults" "Initial retry delay (default 2s)" "$(cat "$WORK/help.txt")"
"$VL" -bogus 2>"$WORK/bad.txt"
check "a bad option ends with status 2" 2 $?
contains "a bad option is named" "flag provided but not defined: -bogus" "$(head -1 "$WORK/bad.txt")"
"$VL" -initial-retry=10 2>"$WORK/bad.txt"
check "a bad duration ends with status 2" 2 $?

# start_vl NAME ARGS...: vaxolink reading the fifo $WORK/NAME.in (held open on fd 3), writing NAME.out.
start_vl() {
  local name=$1
  shift
  mkfifo "$WORK/$name.in"
  "$VL" -server "$DOWN" -log-file "$WORK/$name.log" "$@" <"$WORK/$name.in" >"$WORK/$name.out" 2>/dev/null &
  VL_PID=$!
  exec 3>"$WORK/$name.in"
}
# Waits up to 20 s for the process to end; leaves its status in RC.
wait_exit() {
  local i
  for ((i = 0; i < 200; i++)); do
    kill -0 "$VL_PID" 2>/dev/null || break
    sleep 0.1
  done
  wait "$VL_PID"
  RC=$?
}

# --- server down: every request is answered, the end of input changes nothing, SIGTERM ends with 0
start_vl down -initial-retry 1h -max-queue 5 -log-level verbose
printf '\r\n{"jsonrpc":"2.0","id":8,"method":"tools/list"}\n' >&3
wait_for "grep -q '\"id\":8' '$WORK/down.out'" 20 || fail "no answer while the server is down"
check "the carriage-return line was skipped" \
  '{"jsonrpc":"2.0","id":8,"error":{"code":-32000,"message":"VAXO Server is not available"}}' "$(head -1 "$WORK/down.out")"
for i in $(seq 1 20); do printf '{"jsonrpc":"2.0","id":%d,"method":"ping"}\n' "$((100 + i))" >&3; done
wait_for "[ \$(wc -l < '$WORK/down.out') -eq 21 ]" 20 || fail "-max-queue 5: not every line was answered"
ok "-max-queue 5 changes nothing: 20 more lines answered"
exec 3>&-
wait_for "grep -q 'Initial connection failed' '$WORK/down.log'" 10 || fail "no initial connection failure logged"
kill -TERM "$VL_PID"
wait_exit
check "SIGTERM after the end of input ends with status 0" 0 "$RC"
contains "the signal is logged" '"msg":"Received shutdown signal","signal":"terminated"' "$(cat "$WORK/down.log")"
if grep -q '"level":"DEBUG"' "$WORK/down.log"; then fail "-log-level verbose wrote debug lines"; else ok "-log-level verbose is info"; fi

# --- the stdin line limit: 8,388,607 bytes and a line feed pass; a longer line is answered with an error
#     for that request alone (its id found wherever it stands) and the bridge reads on
start_vl limit -initial-retry 1h -log-level WARN
python3 - >&3 <<'PY'
import sys
head = '{"jsonrpc":"2.0","id":"long","method":"x","pad":"'
line = head + 'b' * (8388607 - len(head) - 2) + '"}'
assert len(line) == 8388607
sys.stdout.write(line + '\n')
head = '{"jsonrpc":"2.0","method":"x","pad":"'
over = head + 'c' * (8388608 - len(head) - 14) + '","id":"over"}'
assert len(over) == 8388608
sys.stdout.write(over + '\n')
sys.stdout.write('{"jsonrpc":"2.0","id":"after","method":"ping"}\n')
sys.stdout.flush()
PY
# The over-long line's answer comes from the reader itself and may overtake the others. The limit only
# catches a bridge that never answers: the sanitizer build parses the 8 MB line twice (for its id, then
# for the error's), about 2 CPU-seconds each, which a machine running the whole suite stretches past 30 s.
wait_for "grep -q '\"id\":\"after\"' '$WORK/limit.out'" 180 || fail "the line after an over-long one was not answered"
check "a line of 8,388,607 bytes is read" \
  '{"jsonrpc":"2.0","id":"long","error":{"code":-32000,"message":"VAXO Server is not available"}}' \
  "$(grep '"id":"long"' "$WORK/limit.out")"
check "a longer line is answered for its own id" \
  '{"jsonrpc":"2.0","id":"over","error":{"code":-32000,"message":"message too large: 8388609 bytes, more than the 8388608 bytes one line may hold"}}' \
  "$(grep '"id":"over"' "$WORK/limit.out")"
check "every line got one answer" 3 "$(wc -l <"$WORK/limit.out")"
kill -0 "$VL_PID" 2>/dev/null && ok "the bridge keeps running after an over-long line" || fail "the bridge ended on an over-long line"
contains "the over-long line is logged" '"msg":"Stdin line too long"' "$(cat "$WORK/limit.log")"
exec 3>&-
kill -TERM "$VL_PID"
wait_exit
check "SIGTERM ends it with status 0" 0 "$RC"
if grep -q '"level":"INFO"' "$WORK/limit.log"; then fail "-log-level WARN wrote info lines"; else ok "-log-level WARN writes warnings and errors only"; fi

e2e_done
