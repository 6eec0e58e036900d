#!/usr/bin/env bash
# The Modbus collector through the running server, against a pymodbus device: a TCP collector reads
# float, word, short, bcd, little-endian float and an expression with precision, and writes a value
# posted for its node into a holding register (read back with mbpoll); the same word read over RTU on a
# socat pseudo-terminal pair; a collector aimed at a closed port counts its connection failures in the
# memory logger and writes a debug record; the memory logger's size check; the validation route's
# refusal of an unknown operation code.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"
PY=/usr/bin/python3
PEER=$(cd "$(dirname "$0")" && pwd)/modbus_peer.py
for tool in socat mbpoll; do command -v $tool >/dev/null || { echo "$tool is missing"; exit 1; }; done
$PY -c 'import pymodbus, serial, serial_asyncio' || { echo "pymodbus, pyserial or serial_asyncio is missing"; exit 1; }

e2e_app modbus
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"

value() {  # value DEVICE METRIC: the live value as JSON
  curl -s -H "Authorization: Bearer $TOKEN" "$base/v1/dashboard/data/$1/$2" | jq -c .Val
}
expect_value() {  # expect_value DESCRIPTION DEVICE METRIC WANT
  if wait_for "[ \"\$(value $2 $3)\" = '$4' ]" 20; then ok "$1"; else fail "$1: got $(value $2 $3), want $4"; fi
}

MB_PORT=$(test_port)
# An earlier test's connection on the port, still in TIME_WAIT, does not keep the device from listening.
linger_port "$MB_PORT"
$PY "$PEER" tcp "$MB_PORT" > peer-tcp.log 2>&1 &
wait_for "mbpoll -m tcp -a 1 -0 -r 2 -c 1 -t 4 -1 -p $MB_PORT 127.0.0.1 >/dev/null 2>&1" 20 || fail "the TCP device did not start: $(cat peer-tcp.log)"

./vaxo -noshell > run.log 2>&1 &
SERVER=$!
if ! wait_for "curl -sf $base/onboarding" "$START_WAIT"; then fail "server did not start: $(cat run.log)"; e2e_done; exit; fi
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")

op() {  # op RESULTPATH OPCODE ADDRESS TYPE [EXTRA]
  printf '{"slaveID":1,"resultPath":"%s","opCode":"%s","address":%s,"valueType":"%s"%s}' "$1" "$2" "$3" "$4" "${5:-}"
}
ops="$(op f readHoldingRegisters 0 float),$(op w readHoldingRegisters 2 word),$(op s readHoldingRegisters 3 short)"
ops="$ops,$(op b readHoldingRegisters 4 bcd),$(op lf readHoldingRegisters 5 float ',"isLittleEndian":true')"
ops="$ops,$(op count readHoldingRegisters 7 word ',"valueExpr":"count / 7","isPrecision":true,"precision":2')"
ops="$ops,$(op setpoint writeRegisters 10 word)"
tcp_opts="{\"connectionType\":\"tcp\",\"tcpConnectionConfig\":{\"host\":\"127.0.0.1\",\"port\":$MB_PORT},\"timeout\":0,\"nodeID\":\"plc1\",\"schedulerType\":1,\"duration\":1,\"unit\":1,\"interOperationDelay\":20,\"operations\":[$ops]}"
req POST /v1/datacollector "{\"name\":\"plc\",\"type\":14,\"isEnable\":true,\"config\":{\"controller\":{\"options\":$tcp_opts}}}"
check "type 14 added" 200 "$STATUS"
plc=$(jq -r . <<<"$BODY")
expect_value "float" plc1 f 10
check "word" 258 "$(value plc1 w)"
check "short" -1 "$(value plc1 s)"
check "bcd" 1234 "$(value plc1 b)"
check "little-endian float" 10 "$(value plc1 lf)"
check "expression cut to two decimals" 36.85 "$(value plc1 count)"
req GET "/v1/datacollector/$plc"
check "the stored options keep timeout 0 and delay 20" "0 20" \
  "$(jq -r '"\(.controller.options.timeout) \(.controller.options.interOperationDelay)"' <<<"$BODY")"

req POST "/v1/data/for/plc1?setpoint=42"
check "setpoint posted" 200 "$STATUS"
if wait_for "mbpoll -m tcp -a 1 -0 -r 10 -c 1 -t 4 -1 -p $MB_PORT 127.0.0.1 2>/dev/null | grep -q '\[10\]:.*42'" 20; then
  ok "the write operation puts the posted setpoint into holding register 10"
else
  fail "register 10: $(mbpoll -m tcp -a 1 -0 -r 10 -c 1 -t 4 -1 -p $MB_PORT 127.0.0.1 2>&1 | tail -2)"
fi
req POST "/v1/datacollector/disable/$plc"
check "disabled" 200 "$STATUS"

# RTU on a pseudo-terminal pair, 9600 8N1.
D=$APP/tty
mkdir -p "$D"
socat "pty,raw,echo=0,link=$D/dev" "pty,raw,echo=0,link=$D/host" 2>socat.log &
wait_for "[ -e $D/dev ] && [ -e $D/host ]" 10 || fail "socat pair did not come up"
$PY "$PEER" rtu "$D/host" > peer-rtu.log 2>&1 &
rtu_opts="{\"connectionType\":\"rtu\",\"rtuConnectionConfig\":{\"device\":\"$D/dev\",\"baudRate\":9600,\"dataBits\":8,\"stopBits\":1,\"parity\":\"none\"},\"nodeID\":\"rtu1\",\"schedulerType\":1,\"duration\":1,\"unit\":1,\"operations\":[$(op w readHoldingRegisters 2 word)]}"
req POST /v1/datacollector "{\"name\":\"rtu\",\"type\":14,\"isEnable\":true,\"config\":{\"controller\":{\"options\":$rtu_opts}}}"
check "RTU collector added" 200 "$STATUS"
expect_value "the word over RTU" rtu1 w 258

# A closed port: connection failures are counted and, with debug on, written to the memory log.
dead_port=$(test_port)
dead_opts="{\"connectionType\":\"tcp\",\"tcpConnectionConfig\":{\"host\":\"127.0.0.1\",\"port\":$dead_port},\"nodeID\":\"dead1\",\"debug\":true,\"schedulerType\":1,\"duration\":1,\"unit\":1,\"operations\":[$(op w readHoldingRegisters 2 word)]}"
req POST /v1/datacollector "{\"name\":\"dead\",\"type\":14,\"isEnable\":true,\"config\":{\"controller\":{\"options\":$dead_opts}}}"
check "dead collector added" 200 "$STATUS"
req GET /v1/memorylogger/signatures
sig=$(jq -r '.[] | select(.signature == "Data Collectors/dead") | .id' <<<"$BODY")
check "the collector's signature is listed" 20 "${#sig}"
counters() { curl -s -H "Authorization: Bearer $TOKEN" "$base/v1/memorylogger/signature/$sig/counters"; }
if wait_for "[ \"\$(counters | jq .ErrorStartingModbus.value)\" -ge 1 ]" 20; then
  ok "ErrorStartingModbus counts the failed connections"
else
  fail "counters: $(counters)"
fi
check "nine counters with ids 1 to 9" "1 2 3 4 5 6 7 8 9" "$(counters | jq -r '[.[].id] | sort | map(tostring) | join(" ")')"
req GET "/v1/memorylogger/signature/$sig/buffer"
contains "a DEBUG record of the failure" '"level": "DEBUG"' "$BODY"
contains "its text" "failed to connect to Modbus TCP server for device dead1" "$BODY"
req POST "/v1/memorylogger/signature/$sig/buffer/size?size=abc"
check "size=abc" "400 \"Invalid size provided\"" "$STATUS $BODY"
req POST "/v1/memorylogger/signature/$sig/buffer/size?size=10"
check "size=10" 204 "$STATUS"

# Validation refuses an operation code that does not exist.
bad=$(jq -c '.operations[0].opCode = "readCoil"' <<<"$tcp_opts")
body=$(jq -nc --arg cfg "{\"controller\":{\"options\":$bad}}" '{Type: 14, Config: $cfg}')
req POST "/v1/datacollector/config/validate/$plc" "$body"
check "validating readCoil" "500 \"Invalid configuration provided: invalid operation code: readCoil\"" "$STATUS $BODY"

kill -TERM "$SERVER"; wait "$SERVER"
check "the server stops cleanly" 0 "$?"
e2e_done
