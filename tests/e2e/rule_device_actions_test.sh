#!/usr/bin/env bash
# The Modbus and LabJack rule actions through the running server: a rule on /pump1/temp writes a
# computed set point to a pymodbus device and reads a float and a guarded metric back as data of plc1;
# a LabJack action on the same rule reads AIN0 and writes DAC0 of a pymodbus stand-in for a T7; a
# third action does one write and one read over RTU on a socat pseudo-terminal pair. Options the server
# refuses come back with their text.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"
PY=/usr/bin/python3
PEER=$(cd "$(dirname "$0")" && pwd)/rule_device_peer.py
$PY -c 'import pymodbus' || { echo "pymodbus is missing"; exit 1; }
command -v socat >/dev/null || { echo "socat is missing"; exit 1; }
# Register names need the maker's constants file, built in only when the build found it (docs/building.md).
LABJACK=1
grep -q '^VAXO_LJM_CONSTANTS:FILEPATH=$' "$BIN/../CMakeCache.txt" 2>/dev/null && LABJACK=0

e2e_app ruledevices
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"

port_open() { $PY -c "import socket,sys; socket.create_connection(('127.0.0.1', int(sys.argv[1])), 1)" "$1"; }
PLC_PORT=$(test_port)
$PY "$PEER" plc "$PLC_PORT" "$APP/plc-writes" > peer-plc.log 2>&1 &
LJ_PORT=$(test_port)
$PY "$PEER" t7 "$LJ_PORT" "$APP/t7-writes" > peer-t7.log 2>&1 &
wait_for "port_open $PLC_PORT && port_open $LJ_PORT" 20 || fail "the devices did not start: $(cat peer-*.log)"
D=$APP/tty
mkdir -p "$D"
socat "pty,raw,echo=0,link=$D/dev" "pty,raw,echo=0,link=$D/host" 2>socat.log &
wait_for "[ -e $D/dev ] && [ -e $D/host ]" 10 || fail "socat pair did not come up"
$PY "$PEER" rtu "$D/host" "$APP/rtu-writes" > peer-rtu.log 2>&1 &

./vaxo -noshell > run.log 2>&1 &
SERVER=$!
if ! wait_for "curl -sf $base/onboarding" "$START_WAIT"; then fail "server did not start: $(cat run.log)"; e2e_done; exit; fi
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")

latest() { curl -s -H "Authorization: Bearer $TOKEN" "$base/v1/dashboard/data/$1/$2" | jq -r .Val; }
expect_latest() {  # DESCRIPTION NODE METRIC VALUE: waits up to 15 s for the value
  if wait_for "[ \"\$(latest $2 $3)\" == '$4' ]" 15; then ok "$1"; else fail "$1: want [$4] got [$(latest "$2" "$3")]"; fi
}
expect_write() {  # DESCRIPTION FILE LINE: waits up to 15 s for the device to record the write
  if wait_for "grep -qx '$3' '$2'" 15; then ok "$1"; else fail "$1: [$3] not in [$(cat "$2" 2>/dev/null)]"; fi
}
action() {  # NAME KIND OPTIONS: creates an action (id in ACTION) and attaches it to the rule
  local opts
  opts=$(jq -Rs . <<<"$3")
  req POST /v1/rules/action "{\"name\":\"$1\",\"kind\":$2,\"options\":$opts,\"is_next\":false,\"next_id\":\"\"}"
  check "action $1 created" 200 "$STATUS"
  ACTION=$(jq -r . <<<"$BODY")
  req POST "/v1/rules/trigger/$hot/action/$ACTION"
  check "action $1 attached" 200 "$STATUS"
}

req POST /v1/rules/trigger '{"name":"pumpHot","condition":"[/pump1/temp] > 50","is_en":true,"isConditionValid":true}'
check "rule created" 200 "$STATUS"
hot=$(jq -r . <<<"$BODY")

ops='{"slaveID":1,"resultPath":"setpoint","opCode":"writeRegisters","address":10,"valueType":"word","valueExpr":"temp * 2"},'
ops+='{"slaveID":1,"resultPath":"pressure","opCode":"readHoldingRegisters","address":0,"valueType":"float"},'
ops+='{"slaveID":1,"resultPath":"temp","opCode":"readHoldingRegisters","address":20,"valueType":"word"}'
action plc 11 "{\"connectionType\":\"tcp\",\"tcpConnectionConfig\":{\"host\":\"127.0.0.1\",\"port\":$PLC_PORT},\"nodeID\":\"plc1\",\"skipErroredOperations\":true,\"operations\":[$ops]}"

rtu_ops='{"slaveID":1,"resultPath":"temp","opCode":"writeRegisters","address":5,"valueType":"word"},'
rtu_ops+='{"slaveID":1,"resultPath":"level","opCode":"readHoldingRegisters","address":0,"valueType":"float"}'
action line 11 "{\"connectionType\":\"rtu\",\"rtuConnectionConfig\":{\"device\":\"$D/dev\",\"baudRate\":9600,\"dataBits\":8,\"stopBits\":1,\"parity\":\"none\"},\"nodeID\":\"rtu1\",\"timeout\":2,\"operations\":[$rtu_ops]}"

if [ "$LABJACK" = 1 ]; then
  lj_ops='{"resultPath":"ain0","opCode":"read","register":"AIN0"},{"resultPath":"dac0","opCode":"write","register":"DAC0","valueExpr":"temp / 10"}'
  action lab 12 "{\"host\":\"127.0.0.1\",\"port\":$LJ_PORT,\"device\":\"T7\",\"nodeID\":\"lab1\",\"operations\":[$lj_ops]}"
fi

req POST "/v1/data/for/pump1?temp=60"
check "reading posted" 200 "$STATUS"
expect_write "the set point written is temp * 2" "$APP/plc-writes" "10 120"
expect_latest "plc1/pressure is the float read" plc1 pressure 12.5
expect_latest "plc1/temp is the firing's value: the read of the rule's own metric is refused" plc1 temp 60
expect_write "the firing's temp written over RTU" "$APP/rtu-writes" "5 60"
expect_latest "rtu1/level read over RTU" rtu1 level 12.5
if [ "$LABJACK" = 1 ]; then
  expect_latest "lab1/ain0 read by register name" lab1 ain0 3.25
  expect_write "DAC0 holds temp / 10 as a FLOAT32" "$APP/t7-writes" "1000 16576 0"
  req POST /v1/rules/action '{"name":"lower","kind":12,"options":"{\"host\":\"h\",\"port\":1,\"device\":\"t7\",\"operations\":[]}","is_next":false,"next_id":""}'
  check "device t7 refused" '500 "Failed : invalid device: t7"' "$STATUS $BODY"
else
  echo "skipped: the LabJack action (this build has no ljm_constants.json built in)"
fi
req POST /v1/rules/action '{"name":"upper","kind":11,"options":"{\"connectionType\":\"TCP\"}","is_next":false,"next_id":""}'
check "connection type TCP refused" '500 "Failed : invalid connection type: TCP"' "$STATUS $BODY"

kill -TERM "$SERVER"; wait "$SERVER"
check "the server stops cleanly" 0 "$?"
e2e_done
