#!/usr/bin/env bash
# JavaScript decoders as devices and Node-RED flows use them: decoder files in the codecs folder of the
# application folder, bodies posted to /v1/javascript/<decoder> and /v1/node-red/msg on the data
# listener, the readings read back from the web server; a decoder that never returns is ended at its
# limit, holds few of the listener's workers, and SIGTERM still ends the server.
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
cat > codecs/hog.js <<'JS'
function decode(c, m) { var a = []; while (true) { a.push(new Array(100000).join("x")); } }
JS

./vaxo -noshell > run.log 2>&1 &
vaxo=$!
if wait_for "curl -sf $base/onboarding" "$START_WAIT"; then ok "server answers"; else fail "server did not start: $(cat run.log)"; e2e_done; exit; fi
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

# A decoder that loops around a built-in call (each join runs long without bytecode) is ended at its
# limit (90 s on this route), holds at most two of the listener's workers however often it is posted,
# and does not hold up the stop.
elapsed_ms() { echo $(( $(date +%s%N) / 1000000 - $1 )); }
# The HTTP status of a request that the server must answer while the decoders hang, not after them: within
# 10 s, far inside their 90 s, counted from the connection (when the server could first act) to the
# answer's first byte. A request held behind the hanging calls would wait for their limit; how fast an
# answer comes is a matter for a quiet machine (a loaded one took 2.4 s of the sanitizer build). A slower
# answer is shown with its time.
quick() {
  local code connected first
  read -r code connected first < <(curl -s --max-time 30 -o /dev/null -w '%{http_code} %{time_connect} %{time_starttransfer}\n' "$@")
  awk -v c="$code" -v a="$connected" -v b="$first" 'BEGIN { if (b - a <= 10) print c; else printf "%s after %.3f s\n", c, b - a }'
}
started=$(( $(date +%s%N) / 1000000 ))
curl -s --max-time 150 -o "$WORK/hog0" -w '%{http_code}\n' -X POST "$data/v1/javascript/hog" --data 'x' > "$WORK/hog0.status" &
hog0=$!
wait_for "ss -Htn state established '( dport = :$DAPI_PORT )' | grep -q ." 10
for i in 1 2 3 4 5 6 7 8; do
  curl -s --max-time 150 -o "$WORK/hog$i" -w '%{http_code}\n' -X POST "$data/v1/javascript/hog" --data 'x' > "$WORK/hog$i.status" &
done
# One more call gets the second run slot and waits for the decoder; the other seven are sent back.
if wait_for '[ "$(cat "$WORK"/hog[1-8].status 2>/dev/null | grep -c 503)" -eq 7 ]' 10; then
  ok "calls beyond the decoders' run slots are answered 503 at once"
else
  fail "busy answers: $(cat "$WORK"/hog[1-8].status 2>/dev/null | tr '\n' ' ')"
fi
contains "the busy answer says when to come back" "Server busy" "$(cat "$WORK"/hog[1-8] 2>/dev/null)"
for round in 1 2 3; do
  check "the management port answers while decoders hang (round $round)" 200 "$(quick "$base/onboarding")"
  check "a data route answers while decoders hang (round $round)" 200 \
    "$(quick -X POST "$data/v1/data/tr" --data '{"context":{"target_id":"plain"},"data":{"x":1}}')"
done
if wait_for "[ -s '$WORK/hog0.status' ]" 110; then
  took=$(elapsed_ms "$started")
  echo "# the hanging decoder was ended after $took ms"
  check "the hanging decoder is ended at its limit" \
    '{"code":"codec-javascript-002","message":"error calling decoder function, timeout"}' "$(jq -c . "$WORK/hog0")"
  # Not before its limit; how long after it depends on the machine's load, and the wait above bounds it.
  if [ "$took" -ge 90000 ]; then ok "not ended before its 90 s"; else fail "ended after $took ms"; fi
else
  fail "the hanging decoder was never ended"
fi

# The call that waited now runs the decoder: the stop ends it.
stop_started=$(( $(date +%s%N) / 1000000 ))
kill -TERM "$vaxo"
# Gone, or a zombie waiting to be reaped.
if wait_for "! ps -o stat= -p $vaxo | grep -qv Z" 15; then
  ok "SIGTERM ends the server within 15 s with a decoder hanging"
  echo "# stopped after $(elapsed_ms "$stop_started") ms"
else
  fail "server still running 15 s after SIGTERM"
  echo "# its threads:"
  print_stacks "$vaxo"
  kill -KILL "$vaxo"
fi
wait "$vaxo" 2>/dev/null
wait 2>/dev/null
contains "the waiting call was answered" "context canceled" "$(cat "$WORK"/hog[1-8])"

e2e_done
