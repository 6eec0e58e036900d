#!/usr/bin/env bash
# JavaScript decoders as devices and Node-RED flows use them: decoder files in the codecs folder of the
# application folder, bodies posted to /v1/javascript/<decoder> and /v1/node-red/msg on the data
# listener, the readings read back from the web server; a decoder that never returns holds only its own
# request, and SIGTERM still ends the server.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

e2e_app decoders
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"
data="http://127.0.0.1:$DAPI_PORT"
post() {
  STATUS=$(curl -s --max-time 20 -D "$WORK/headers" -o "$WORK/body" -w '%{http_code}' -X POST "$data$1" \
    -H 'Content-Type: text/plain' --data-binary "${2:-}")
  BODY=$(cat "$WORK/body")
  HEADERS=$(tr -d '\r' < "$WORK/headers")
}
latest() {
  api "/v1/dashboard/data/$1/$2" | jq -c .Val
}

mkdir -p codecs
cat > codecs/csvtemp.js <<'JS'
function decode(context, msg) {
  var p = msg.split(",");
  return {nodeID: p[0], metrics: {t: {value: parseFloat(p[1]), ptype: "float64", precision: 1}}};
}
JS
cat > codecs/counter.js <<'JS'
var calls = 0;
function decode(context, msg) {
  calls++;
  return {nodeID: "counter", metrics: {n: {value: calls}}, ip: context.source_ip, ts: typeof context.timestamp};
}
JS
cat > codecs/nodered-flow1.js <<'JS'
function decode(context, msg) {
  msg.trellivox_context.tr = {nodeID: "flow1dev", metrics: {h: {value: msg.payload.h}}};
  return msg;
}
JS
cat > codecs/spin.js <<'JS'
function decode(context, msg) { while (true) {} }
JS

./vaxo -noshell > run.log 2>&1 &
vaxo=$!
if wait_for "curl -sf $base/onboarding" 30; then ok "server answers"; else fail "server did not start: $(cat run.log)"; e2e_done; exit; fi
if wait_for "curl -s -o /dev/null $data/v1/data/tr" 10; then ok "data listener answers"; else fail "no data listener: $(cat run.log)"; fi
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")

post /v1/javascript/csvtemp 'room1,21.57'
check "decoded reading answered" 200 "$STATUS"
check "the decoder's result, indented by two spaces" \
  "$(printf '{\n  "nodeID": "room1",\n  "metrics": {\n    "t": {\n      "value": 21.57,\n      "ptype": "float64",\n      "precision": 1\n    }\n  }\n}')" "$BODY"
contains "reply closes the connection" "Connection: close" "$HEADERS"
if wait_for '[ "$(latest room1 t)" = 21.5 ]' 10; then ok "t cut to one decimal"; else fail "t: [$(latest room1 t)]"; fi

post /v1/javascript/counter ''
post /v1/javascript/counter ''
check "globals count across calls" 2 "$(jq -c .metrics.n.value <<<"$BODY")"
check "context source_ip" '"127.0.0.1"' "$(jq -c .ip <<<"$BODY")"
check "context timestamp is a number" '"number"' "$(jq -c .ts <<<"$BODY")"

post /v1/node-red/msg '{"payload":{"h":55},"trellivox_context":{"unique_identifier":"flow1"}}'
check "node-red status" '{"code":"codec-nodered-001","message":"Success"}' "$(jq -c .trellivox_context.status <<<"$BODY")"
check "node-red message kept" '{"h":55}' "$(jq -c .payload <<<"$BODY")"
if wait_for '[ "$(latest flow1dev h)" = 55 ]' 10; then ok "node-red reading published"; else fail "h: [$(latest flow1dev h)]"; fi

post /v1/javascript/nosuch 'x'
check "missing decoder" '{"code":"codec-javascript-002","message":"error while loading decoder: decoder not found"}' "$(jq -c . <<<"$BODY")"
post /v1/javascript/..%2Fcodecs%2Fcsvtemp 'room1,1'
check "a name with a slash is not found" '"codec-javascript-002"' "$(jq -c .code <<<"$BODY")"

# A spinning decoder holds its own request only.
curl -s --max-time 120 -o "$WORK/spin" -X POST "$data/v1/javascript/spin" --data 'x' &
spin=$!
wait_for "ss -Htn state established '( dport = :$DAPI_PORT )' | grep -q ." 10
post /v1/javascript/csvtemp 'room2,19.04'
check "another decoder answers meanwhile" 200 "$STATUS"
STATUS=$(curl -s --max-time 5 -o /dev/null -w '%{http_code}' -X POST "$data/v1/data/tr" \
  --data '{"context":{"target_id":"plain"},"data":{"x":1}}')
check "the data routes answer meanwhile" 200 "$STATUS"

kill -TERM "$vaxo"
# Gone, or a zombie waiting to be reaped.
if wait_for "! ps -o stat= -p $vaxo | grep -qv Z" 30; then ok "SIGTERM ends the server with a decoder spinning"; else fail "server still running"; fi
wait "$vaxo" 2>/dev/null
wait "$spin" 2>/dev/null
contains "the spinning request was answered" "context canceled" "$(cat "$WORK/spin")"

e2e_done
