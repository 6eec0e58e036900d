#!/usr/bin/env bash
# The Arduino UNO Q bridge through the running server: on a new database the default bridge is listed
# (and its start, which finds no router, does not hold up the server); pointed at a stand-in router on a
# Unix socket and enabled, it registers its four methods, its metrics notifications reach the live cache
# and its log warning reaches the error events.
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"
e2e_init "$@"
command -v jq >/dev/null || { echo "jq is missing"; exit 1; }
/usr/bin/python3 -c 'import msgpack' 2>/dev/null || { echo "python3-msgpack is missing"; exit 1; }

e2e_app unoq
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"
value() {  # value DEVICE METRIC: the live value as JSON
  curl -s -H "Authorization: Bearer $TOKEN" "$base/v1/dashboard/data/$1/$2" | jq -c .Val
}

./vaxo -noshell > run.log 2>&1 &
SERVER=$!
if wait_for "curl -sf $base/onboarding" "$START_WAIT"; then ok "server answers"; else fail "server did not start: $(cat run.log)"; e2e_done; exit; fi
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")

req GET '/v1/datacollectors?types=16'
check "the default bridge is listed" '"Qualcomm Arduino Bridge"' "$(jq -c '.[0].name' <<<"$BODY")"
id=$(jq -r '.[0].id' <<<"$BODY")
check "with its socket" '"/var/run/arduino-router.sock"' "$(jq -c '.[0].controller.options.socketPath' <<<"$BODY")"

/usr/bin/python3 "$HERE/unoq_router.py" "$WORK/router.sock" "$WORK/registered" > router.log 2>&1 &
ROUTER=$!
wait_for "[ -S '$WORK/router.sock' ]" 10 || fail "router did not start: $(cat router.log)"

req PUT "/v1/datacollector/$id" "{\"name\":\"Qualcomm Arduino Bridge\",\"type\":16,\"isEnable\":true,\"config\":{\"controller\":{\"options\":{\"devID\":\"UNO-Q\",\"socketPath\":\"$WORK/router.sock\"}}}}"
check "socket path changed" 200 "$STATUS"
req POST "/v1/datacollector/enable/$id"
check "enabled" 200 "$STATUS"

if wait_for "[ \$(wc -l < '$WORK/registered') -ge 4 ]" 15; then ok "four registrations"; else fail "registrations: $(cat "$WORK/registered" 2>/dev/null)"; fi
check "ids 1 to 4, metrics first" "1 tr/v1/metrics|2 tr/v1/log/info|3 tr/v1/log/warning|4 tr/v1/log/error" \
  "$(paste -sd'|' "$WORK/registered")"

wait_for "[ \"\$(value node7 temp)\" = 21.5 ]" 15 && ok "/node7/temp" || fail "/node7/temp: $(value node7 temp)"
wait_for "[ \"\$(value UNO-Q p1)\" = 40 ]" 15 && ok "/UNO-Q/p1" || fail "/UNO-Q/p1: $(value UNO-Q p1)"
check "/UNO-Q/p0" 21.5 "$(value UNO-Q p0)"

from=$(date -u -d '-1 hour' +%Y-%m-%dT%H:%M:%SZ); to=$(date -u -d '+1 hour' +%Y-%m-%dT%H:%M:%SZ)
warned() {
  req GET "/v1/rlog/westore?start=$from&end=$to"
  grep -q '\[bat\] low battery' <<<"$BODY"
}
if wait_for warned 15; then ok "the log warning is an error event"; else fail "no warning stored: $BODY"; fi
contains "named after the bridge" "Arduino Qualcomm Arduino Bridge: [bat] low battery" "$BODY"

# The router goes away: the bridge stays enabled.
kill "$ROUTER"; wait "$ROUTER" 2>/dev/null
req GET '/v1/datacollectors?types=16'
check "still enabled" true "$(jq -r '.[0].isEnabled' <<<"$BODY")"

kill -TERM "$SERVER"
if wait_for "! kill -0 $SERVER" 30; then ok "stops"; else fail "stop hangs"; fi
e2e_done
