#!/usr/bin/env bash
# The LabJack collector through the running server, against a pymodbus stand-in for a T7 (unit 1): reads
# by register name (AIN0, SERIAL_NUMBER), a raw address with a lower-case type that every poll refuses,
# and a write of DAC0 computed from a value posted for the node (read back with mbpoll); a schedule the
# scheduler refuses counts ErrorScheduling; validation refuses a register the device lacks.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"
# Register names need the maker's constants file, built in only when the build found it (docs/building.md).
if grep -q '^VAXO_LJM_CONSTANTS:FILEPATH=$' "$BIN/../CMakeCache.txt" 2>/dev/null; then
  echo "skipped: this build has no ljm_constants.json built in"
  exit 0
fi
PY=/usr/bin/python3
PEER=$(cd "$(dirname "$0")" && pwd)/labjack_peer.py
command -v mbpoll >/dev/null || { echo "mbpoll is missing"; exit 1; }
$PY -c 'import pymodbus' || { echo "pymodbus is missing"; exit 1; }

e2e_app labjack
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"

value() {  # value DEVICE METRIC: the live value as JSON
  curl -s -H "Authorization: Bearer $TOKEN" "$base/v1/dashboard/data/$1/$2" | jq -c .Val
}

LJ_PORT=$(test_port)
# An earlier test's connection on the port, still in TIME_WAIT, does not keep the device from listening.
linger_port "$LJ_PORT"
$PY "$PEER" "$LJ_PORT" > peer.log 2>&1 &
wait_for "mbpoll -m tcp -a 1 -0 -r 0 -c 2 -t 3 -1 -p $LJ_PORT 127.0.0.1 >/dev/null 2>&1" 20 || fail "the device did not start: $(cat peer.log)"

./vaxo -noshell > run.log 2>&1 &
SERVER=$!
if ! wait_for "curl -sf $base/onboarding" "$START_WAIT"; then fail "server did not start: $(cat run.log)"; e2e_done; exit; fi
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")

req POST "/v1/data/for/lj1?setpoint=3"
check "setpoint posted" 200 "$STATUS"

ops='{"resultPath":"ain0","opCode":"read","register":"AIN0"},{"resultPath":"serial","opCode":"read","register":"SERIAL_NUMBER"}'
ops="$ops"',{"resultPath":"dio","opCode":"read","address":2000,"valueType":"uint16"}'
ops="$ops"',{"resultPath":"setpoint","opCode":"write","register":"DAC0","valueExpr":"setpoint / 2"}'
opts="{\"host\":\"127.0.0.1\",\"port\":$LJ_PORT,\"device\":\"T7\",\"nodeID\":\"lj1\",\"skipErroredOperations\":true,\"schedulerType\":1,\"duration\":1,\"unit\":1,\"operations\":[$ops]}"
req POST /v1/datacollector "{\"name\":\"lj\",\"type\":15,\"isEnable\":true,\"config\":{\"controller\":{\"options\":$opts}}}"
check "type 15 added" 200 "$STATUS"
lj=$(jq -r . <<<"$BODY")
if wait_for "[ \"\$(value lj1 ain0)\" = '1.25' ]" 20; then ok "AIN0 read by name"; else fail "ain0: $(value lj1 ain0)"; fi
check "SERIAL_NUMBER" 470012345 "$(value lj1 serial)"
req GET /v1/dashboard/data/lj1/dio
if [ "$STATUS" != 200 ] || [ "$(jq -r .Timestamp <<<"$BODY" 2>/dev/null)" = "0001-01-01T00:00:00+0000" ]; then
  ok "the lower-case type publishes nothing"
else
  fail "dio: $STATUS $BODY"
fi
if wait_for "mbpoll -m tcp -a 1 -0 -r 1000 -c 1 -t 4:float -B -1 -p $LJ_PORT 127.0.0.1 2>/dev/null | grep -q '\[1000\]:.*1.5'" 20; then
  ok "DAC0 holds setpoint / 2"
else
  fail "DAC0: $(mbpoll -m tcp -a 1 -0 -r 1000 -c 1 -t 4:float -B -1 -p $LJ_PORT 127.0.0.1 2>&1 | tail -2)"
fi
req GET /v1/memorylogger/signatures
sig=$(jq -r '.[] | select(.signature == "Data Collectors/lj") | .id' <<<"$BODY")
counters() { curl -s -H "Authorization: Bearer $TOKEN" "$base/v1/memorylogger/signature/$sig/counters"; }
if wait_for "[ \"\$(counters | jq .ErrorInvalidValueType.value)\" -ge 1 ]" 20; then
  ok "ErrorInvalidValueType counts the refused type"
else
  fail "counters: $(counters)"
fi

# A schedule the scheduler refuses.
bad=$(jq -c '.unit = 0' <<<"$opts")
req POST /v1/datacollector "{\"name\":\"ljbad\",\"type\":15,\"isEnable\":true,\"config\":{\"controller\":{\"options\":$bad}}}"
check "unit 0 added" 200 "$STATUS"
req GET /v1/memorylogger/signatures
badsig=$(jq -r '.[] | select(.signature == "Data Collectors/ljbad") | .id' <<<"$BODY")
check "ErrorScheduling" 1 "$(curl -s -H "Authorization: Bearer $TOKEN" "$base/v1/memorylogger/signature/$badsig/counters" | jq .ErrorScheduling.value)"

# Validation refuses a register the T7 lacks.
temp=$(jq -c '.operations = [{"resultPath":"t","opCode":"read","register":"TEMPERATURE0"}]' <<<"$opts")
body=$(jq -nc --arg cfg "{\"controller\":{\"options\":$temp}}" '{Type: 15, Config: $cfg}')
req POST "/v1/datacollector/config/validate/$lj" "$body"
check "validating TEMPERATURE0" "500 \"Invalid configuration provided: device T7 does not support register TEMPERATURE0\"" "$STATUS $BODY"

kill -TERM "$SERVER"; wait "$SERVER"
check "the server stops cleanly" 0 "$?"
e2e_done
