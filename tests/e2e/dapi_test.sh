#!/usr/bin/env bash
# The HTTP data listener as devices use it: the default listener from [HTTPListener] on a loopback port,
# readings in the three data formats read back from the web server's dashboard route, the exact replies
# of refused requests, the inspector's record of a request and the listener's sessions as targets; then
# dbg_profile's CPU profile and diagnostics posted as metrics of the node vaxostats.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

e2e_app dapi
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"
data="http://127.0.0.1:$DAPI_PORT"
# A post to the data listener as a device sends it: no token. Sets STATUS, BODY and HEADERS.
post() {
  STATUS=$(curl -s -D "$WORK/headers" -o "$WORK/body" -w '%{http_code}' -X POST "$data$1" \
    -H 'Content-Type: application/json' --data "${2:-}")
  BODY=$(cat "$WORK/body")
  HEADERS=$(tr -d '\r' < "$WORK/headers")
}
latest() {
  api "/v1/dashboard/data/$1/$2" | jq -c .Val
}

./vaxo -noshell > run.log 2>&1 &
if wait_for "curl -sf $base/onboarding" "$START_WAIT"; then ok "server answers"; else fail "server did not start: $(cat run.log)"; e2e_done; exit; fi
if wait_for "curl -s -o /dev/null $data/v1/data/tr" 10; then ok "data listener answers"; else fail "no data listener: $(cat run.log)"; fi
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")

req POST /v1/datainspector/enable
check "inspector on" 204 "$STATUS"

post '/v1/data/for/boiler-1?temp=21.5&on=true&mode=eco'
check "query post accepted" '200 "Data sent successfully"' "$STATUS $BODY"
contains "reply closes the connection" "Connection: close" "$HEADERS"
if wait_for '[ "$(latest boiler-1 temp)" = 21.5 ]' 10; then ok "temp cached"; else fail "temp: [$(latest boiler-1 temp)]"; fi
check "on cached as a Boolean" true "$(latest boiler-1 on)"
check "mode cached as text" '"eco"' "$(latest boiler-1 mode)"

post /v1/data/tr '{"context":{"target_ip":" 10.0.0.5 "},"data":{"t":7}}'
check "trellivox post accepted" '200 "Data sent successfully"' "$STATUS $BODY"
# The registry names device 10.0.0.5 in paths by its derived alias.
if wait_for '[ "$(latest 10_0_0_5 t)" = 7 ]' 10; then ok "device 10.0.0.5 published"; else fail "t: [$(latest 10_0_0_5 t)]"; fi

post /v2/data '{"target":"v2dev","timestamp":"2024-05-01T13:45:00.250+02:00","content":{"x":1}}'
check "second format accepted" '200 "Data sent successfully"' "$STATUS $BODY"
if wait_for '[ "$(latest v2dev x)" = 1 ]' 10; then ok "second format cached"; else fail "x: [$(latest v2dev x)]"; fi
# The dashboard shows whole seconds (the fraction is kept: unit tests read it).
stamp=$(api "/v1/dashboard/data/v2dev/x" | jq -r .Timestamp)
check "reading at its own time, 11:45:00 UTC" "2024-05-01 11:45:00" "$(date -u -d "$stamp" '+%F %T' 2>/dev/null || echo "$stamp")"

post /v2/data '{"target":"v2dev","timestamp":"2024-05-01T13:45:00Z","content":{"x":2}}'
check "Z time refused" '500 "Failed to send data for processing : Invalid timestamp format"' "$STATUS $BODY"
post '/v1/data/for/boiler-1?x=NaN'
check "NaN query refused" '500 "Invalid data in query params"' "$STATUS $BODY"

req GET /v1/datainspector/records
contains "inspector record of the query post" "POST /v1/data/for/boiler-1 <- 127.0.0.1" "$(jq -r '.data[].master.channel' <<<"$BODY")"

req GET /v1/datacollectors
id=$(jq -r '.[] | select(.type == 4) | .id' <<<"$BODY" | head -1)
req GET "/v1/datacollector/targets/$id"
check "targets list answers" 200 "$STATUS"
contains "sessions listed with their Features" 'Features' "$BODY"
contains "session of boiler-1" 'boiler-1' "$BODY"

# A body of 1,000 readings, which the data path carries as several messages: each reading reaches the
# device's hour file once.
python3 -c 'import json; print(json.dumps({"r%d" % i: i for i in range(1000)}))' > "$WORK/big.json"
STATUS=$(curl -s -o /dev/null -w '%{http_code}' -X POST "$data/v1/data/for/bigdev" \
  -H 'Content-Type: application/json' --data-binary @"$WORK/big.json")
check "1,000-reading post accepted" 200 "$STATUS"

kill -TERM %1; wait
stored=$(find . -path '*/metrics/*/bigdev/*.csv' -print0 | xargs -0r cat | grep -v '^timestamp,source,' |
  cut -d, -f3 | sort -u | wc -l)
lines=$(find . -path '*/metrics/*/bigdev/*.csv' -print0 | xargs -0r cat | grep -vc '^timestamp,source,')
check "each of the 1,000 readings stored once" "1000 1000" "$stored $lines"
if grep -q "TotalAlloc" run.log; then fail "diagnostics printed without dbg_profile"; else ok "no diagnostics without dbg_profile"; fi

# dbg_profile: CPU profiling of the run, and the diagnostics publisher posting to the data listener.
sed -i 's/^\[AppConfig\]$/[AppConfig]\ndbg_profile = "cpu"/' trvaxo.toml
./vaxo -noshell > run2.log 2>&1 &
wait_for "curl -sf $base/onboarding" 30
req POST /users/signin '{"id":"root","password":"rootpw1"}'
TOKEN=$(jq -r .token <<<"$BODY")
if wait_for '[ "$(latest vaxostats numGoroutines)" -gt 0 ]' 25; then ok "diagnostics posted as metrics of vaxostats"; else fail "numGoroutines: [$(latest vaxostats numGoroutines)]"; fi
contains "diagnostics printed" "$(printf 'Alloc\tTotalAlloc\tHeapAlloc\tNumGC\tNumGoroutines')" "$(cat run2.log)"
kill -TERM %1; wait
if [ -s cpu.pprof ]; then ok "CPU profile written"; else fail "no cpu.pprof: $(ls; tail -5 run2.log)"; fi

e2e_done
