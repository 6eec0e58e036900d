#!/usr/bin/env bash
# The sensor simulator through the running server: its REST routes, its readings in the live cache and the
# hour files, the automatic start after a restart, and the shell's simulator commands.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

e2e_app simulator
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"

./vaxo -noshell > run.log 2>&1 &
pid=$!
if wait_for "curl -sf $base/onboarding" "$START_WAIT"; then ok "server answers"; else fail "server did not start: $(cat run.log)"; e2e_done; exit; fi
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")

req POST /v1/simulator/stop
check "stop before any start" '409 {"error":"Simulator is not running"}' "$STATUS $BODY"
req GET /v1/simulator/status
check "status before any start" 'false 1s vSensor 27 false' \
  "$(jq -r '"\(.running) \(.frequency) \(.deviceID) \(.metricsCount) \(.config.enabled)"' <<<"$BODY")"

req POST /v1/simulator/start '{"frequency":"200ms"}'
check "start" '200 {"frequency":"200ms","message":"Simulator started successfully"}' "$STATUS $BODY"
req POST /v1/simulator/start '{"frequency":"200ms"}'
check "start while running" '409 {"error":"Simulator is already running"}' "$STATUS $BODY"
req GET /v1/simulator/status
check "status while running" 'true 200ms vSensor 27 true' \
  "$(jq -r '"\(.running) \(.frequency) \(.deviceID) \(.metricsCount) \(.config.enabled)"' <<<"$BODY")"
req GET /v1/simulator/metrics
check "27 catalogue rows" 27 "$(jq length <<<"$BODY")"
check "first row" 'bme680_temp_c /vSensor/bme680_temp_c' "$(jq -r '.[0] | "\(.Name) \(.Path)"' <<<"$BODY")"

# The readings reach the live cache through the normaliser.
in_range() {
  req GET /v1/dashboard/data/vSensor/bme680_temp_c
  jq -e '(.Val | type) == "number" and .Val >= 20 and .Val <= 35' <<<"$BODY"
}
if wait_for in_range 20; then ok "temperature in the live cache"; else fail "no temperature: $BODY"; fi
req GET /v1/dashboard/data/vSensor/tank_level_setpoint_pct
check "setpoint holds 75" 75 "$(jq -r .Val <<<"$BODY")"
req GET /v1/dashboard/data/vSensor/machine_state
check "machine state is text" string "$(jq -r '.Val | type' <<<"$BODY")"

# A 200 answer closes the connection (when the server honours the handler's header).
headers=$(curl -s -D - -o /dev/null -H "Authorization: Bearer $TOKEN" "$base/v1/simulator/status")
if grep -qi '^connection: close' <<<"$headers"; then ok "status answer closes the connection"; else
  echo "note: the server did not send Connection: close: $(tr -d '\r' <<<"$headers" | head -5)"; fi

req POST /v1/simulator/stop
check "stop" '200 {"message":"Simulator stopped successfully"}' "$STATUS $BODY"
req POST /v1/simulator/stop
check "stop again" '409 {"error":"Simulator is not running"}' "$STATUS $BODY"
req GET /v1/simulator/status
check "status after the stop" 'false 200ms vSensor false' \
  "$(jq -r '"\(.running) \(.frequency) \(.deviceID) \(.config.enabled)"' <<<"$BODY")"

req POST /v1/simulator/start '{"frequency":"10ms"}'
check "too fast" '400 {"error":"Failed to start simulator: frequency must be between 100ms and 60s, got: 10ms"}' \
  "$STATUS $BODY"
req POST /v1/simulator/start '{"frequency":"abc"}'
check "not a duration" '400 Invalid frequency format: time: invalid duration "abc"' "$STATUS $(jq -r .error <<<"$BODY")"
req POST /v1/simulator/start '{"frequency":'
check "bad body" 400 "$STATUS"
contains "bad body names the binder" 'Invalid request body: ' "$BODY"

# Started at 500ms, then the server is stopped by a signal and started again in the same folder: the
# simulator comes back by itself with the stored period.
req POST /v1/simulator/start '{"frequency":"500ms"}'
check "start at 500ms" 200 "$STATUS"
kill -TERM $pid; wait $pid
# Any hour: the run may have crossed an hour's start.
file=$(find . -path "*/metrics/*/vSensor/[0-2][0-9].csv" -size +0 | head -1)
if [ -n "$file" ] && [ -s "$file" ]; then ok "hour file written ($file)"; else
  fail "no vSensor hour file: $(find . -path '*metrics*' | head -20)"; fi

./vaxo -noshell > run2.log 2>&1 &
pid=$!
wait_for "curl -sf $base/onboarding" 30
req POST /users/signin '{"id":"root","password":"rootpw1"}'
TOKEN=$(jq -r .token <<<"$BODY")
req GET /v1/simulator/status
check "auto-started after the restart" 'true 500ms true' \
  "$(jq -r '"\(.running) \(.frequency) \(.config.enabled)"' <<<"$BODY")"
req POST /v1/simulator/stop
check "stopped for good" 200 "$STATUS"
kill -TERM $pid; wait $pid

# The shell's commands, scripted through a pipe.
out=$(printf 'simulator start -f 500ms\nsimulator start -f 50ms\nsimulator start -f fast\nsimulator help\nsimulator stop\nquit\n' |
  timeout 120 ./vaxo 2>&1)
contains "shell start line" $'\nStarting Sensor Simulation...\n' "$out"
contains "shell frequency line" $'\nFrequency: 500ms\n' "$out"
contains "shell refuses 50ms" "error: failed to start simulator: frequency must be between 100ms and 60s, got: 50ms" "$out"
contains "shell refuses fast" "error: invalid frequency format 'fast'" "$out"
contains "shell stop line" $'\nStopping Sensor Simulation...' "$out"
for group in "BME680 Environmental Sensors:" "Industrial Process Monitoring:" "Environmental Quality:" "State Sensors:"; do
  contains "help lists $group" "  $group" "$out"
done
contains "help shows a metric" "  bme680_temp_c      Temperature (°C)" "$out"

# The shell's stop cleared the stored flag: the next start-up leaves the simulator off.
./vaxo -noshell > run3.log 2>&1 &
pid=$!
wait_for "curl -sf $base/onboarding" 30
req POST /users/signin '{"id":"root","password":"rootpw1"}'
TOKEN=$(jq -r .token <<<"$BODY")
req GET /v1/simulator/status
check "no auto-start after the shell's stop" 'false false' "$(jq -r '"\(.running) \(.config.enabled)"' <<<"$BODY")"
kill -TERM $pid; wait $pid

e2e_done
