#!/usr/bin/env bash
# Readings written through the metric API's open write route travel the whole data path: normalised,
# cached, transformed by a Compute transform, stored in the hour files and read back from history after a
# restart. A disabled device's readings answer 200 and reach nothing.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

e2e_app metricapi
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"
# A write as an outside client sends it: no token.
write() {
  STATUS=$(curl -s -o "$WORK/body" -w '%{http_code}' -X POST "$base/v1/data" -H 'Content-Type: application/json' \
    --data "$1")
  BODY=$(cat "$WORK/body")
}
# The latest cached value of /<node>/<metric> ("" when there is none).
latest() {
  api "/v1/dashboard/data/$1/$2" | jq -r .Val
}

./vaxo -noshell > run.log 2>&1 &
if wait_for "curl -sf $base/onboarding" "$START_WAIT"; then ok "server answers"; else fail "server did not start: $(cat run.log)"; e2e_done; exit; fi
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")

req POST /v1/device '{"deviceId":"boiler","isEnabled":true,"metrics":{"c":{"type":"number"},"f":{"type":"number"},"marker":{"type":"number"}}}'
check "device created" 201 "$STATUS"
req POST /v1/device '{"deviceId":"shed","isEnabled":false,"metrics":{"temp":{"type":"number"}}}'
check "disabled device created" 201 "$STATUS"
req POST /v1/transforms '{"transformType":"compute","config":{"name":"toF","description":"Fahrenheit","expression":"metric('"'"'boiler'"'"', '"'"'c'"'"') * 1.8 + 32","nodeID":"boiler","metric":"f"}}'
check "compute transform created" 201 "$STATUS"

# Metric records list their keys as node, metric, path, type, on both listings.
req GET '/v1/metrics?pattern=boiler/c'
check "metric record" '200 {"metrics":[{"node":"boiler","metric":"c","path":"/boiler/c","type":"number"}],"total":1}' "$STATUS $BODY"
req GET '/v1/nodes?nodes=shed'
check "node's metric records" '200 {"shed":[{"node":"shed","metric":"temp","path":"/shed/temp","type":"number"}]}' "$STATUS $BODY"

# Refused writes send nothing.
write '{"dataFormat":"datapoint","data":[{"metric":"/boiler/c","value":1},{"metric":"/boiler/c/x","value":2}]}'
check "bad path refused" '400 {"status":"error","error":"Invalid metric path format: /boiler/c/x"}' "$STATUS $BODY"
write '{"dataFormat":"rows","data":[]}'
check "bad format refused" '400 {"status":"error","error":"unsupported data format: rows"}' "$STATUS $BODY"

# Two readings of one time, the second an integer that arrives as a number; the time is up to a minute ago
# but always within the current hour: the store refuses values stamped before the hour in which they arrive
# (give or take five seconds), so a minute back from 10:00:30 would leave no history to read.
now_ms=$(date +%s%3N)
into_hour=$((now_ms % 3600000))
back=$((into_hour / 2 < 60000 ? into_hour / 2 : 60000))
ts=$((now_ms - back))
write "{\"dataFormat\":\"datapoint\",\"data\":[{\"metric\":\"/boiler/c\",\"timestamp\":$ts,\"value\":100},{\"metric\":\"boiler/marker\",\"timestamp\":$ts,\"value\":7}]}"
check "write accepted without a token" '200 {"status":"success","message":"Data Sent Successfully"}' "$STATUS $BODY"
if wait_for '[ "$(latest boiler c)" = 100 ]' 10; then ok "raw value cached"; else fail "raw value: [$(latest boiler c)]"; fi
if wait_for '[ "$(latest boiler f)" = 212 ]' 10; then ok "derived value cached"; else fail "derived value: [$(latest boiler f)]"; fi
check "second reading of the same message" 7 "$(latest boiler marker)"

# A disabled device: 200 all the same, and nothing reaches the cache. The marker written after it in the
# same request passes the same queue, so once it is cached the disabled device's reading would be too.
write '{"dataFormat":"datapoint","data":[{"metric":"shed/temp","value":5},{"metric":"boiler/marker","value":8}]}'
check "disabled device's write answers 200" '200 {"status":"success","message":"Data Sent Successfully"}' "$STATUS $BODY"
if wait_for '[ "$(latest boiler marker)" = 8 ]' 10; then ok "later reading cached"; else fail "marker: [$(latest boiler marker)]"; fi
check "disabled device's reading not cached" "" "$(latest shed temp)"

# Stopping the server writes the hour files; the history route reads them back after a restart.
kill -TERM %1; wait
if [ -n "$(find . -path '*/metrics/*/boiler/*.csv' | head -1)" ]; then ok "hour file written"; else fail "no hour file: $(find . -path '*metrics*' | head -20)"; fi
./vaxo -noshell > run2.log 2>&1 &
wait_for "curl -sf $base/onboarding" 30
req POST /users/signin '{"id":"root","password":"rootpw1"}'
TOKEN=$(jq -r .token <<<"$BODY")
from=$(date -u -d '-10 min' +%Y-%m-%d:%H:%M)
to=$(date -u -d '+1 min' +%Y-%m-%d:%H:%M)
span="{\"from\":\"$from\",\"to\":\"$to\",\"resolution\":0,\"downsampling\":0}"
req POST /v1/dashboard/data/history/boiler/c "$span"
check "raw value in history, at the time written" "[\"$(date -d "@$((ts / 1000))" +%Y-%m-%dT%H:%M:%S%:z)\",100]" \
  "$(jq -c '.[0].data[0]' <<<"$BODY")"
req POST /v1/dashboard/data/history/boiler/f "$span"
check "derived value in history" 212 "$(jq -c '.[0].data[0][1]' <<<"$BODY")"
req POST /v1/dashboard/data/history/shed/temp "$span"
check "disabled device has no history" "200 0" "$STATUS $(jq -c '[.[].data[]?] | length' <<<"$BODY")"
kill -TERM %1; wait

e2e_done
