#!/usr/bin/env bash
# The HTTP data listener's ChirpStack webhook, catch-all and configured routes as devices and network
# servers use them: events and requests posted with curl to the default listener and to a second listener
# added through the REST API, the readings read back from the web server's dashboard route.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

e2e_app dapi_routes
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"
data="http://127.0.0.1:$DAPI_PORT"
# send METHOD URL [BODY]: sets STATUS and BODY.
send() {
  STATUS=$(curl -s -o "$WORK/body" -w '%{http_code}' -X "$1" "$2" -H 'Content-Type: application/json' \
    ${3:+--data "$3"})
  BODY=$(cat "$WORK/body")
}
latest() {
  api "/v1/dashboard/data/$1/$2" | jq -c .Val
}

./vaxo -noshell > run.log 2>&1 &
if wait_for "curl -sf $base/onboarding" "$START_WAIT"; then ok "server answers"; else fail "server did not start: $(cat run.log)"; e2e_done; exit; fi
wait_for "curl -s -o /dev/null $data/v1/data/tr" 10
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")

now=$(date -u +%Y-%m-%dT%H:%M:%SZ)
v4='{"deduplicationId":"d-1","time":"'$now'","deviceInfo":{"deviceName":"cs-node-1","devEui":"0102030405060708"},
 "fCnt":3,"fPort":2,"object":{"temperature":21.5,"humidity":40},"rxInfo":[{"gatewayId":"gw","rssi":-57,"snr":9.5}]}'
send POST "$data/v1/chirpstack?event=up" "$v4"
check "v4 uplink" '200 {"status":"success","target":"cs-node-1","metrics":"5","version":"v4"}' "$STATUS $BODY"
if wait_for '[ "$(latest cs-node-1 temperature)" = 21.5 ]' 10; then ok "uplink value cached"; else fail "temperature: [$(latest cs-node-1 temperature)]"; fi
check "first reception's rssi" -57 "$(latest cs-node-1 rssi)"

v3='{"applicationID":"1","deviceName":"cs-v3","devEUI":"0a0b","objectJSON":"{\"t\":4}","rxInfo":[{"rssi":-70,"loRaSNR":3}],
 "publishedAt":"'$now'"}'
send POST "$data/v1/chirpstack/app/7" "$v3"
check "v3 uplink without event" '200 {"status":"success","target":"cs-v3","metrics":"4","version":"v3"}' "$STATUS $BODY"
send POST "$data/v1/chirpstack?event=status" 'anything'
check "other events acknowledged" '200 {"status":"acknowledged","event":"status"}' "$STATUS $BODY"
send POST "$data/v1/chirpstack?event=up" '{"deduplicationId":"x","rxInfo":[{"rssi":-57.5}]}'
check "fractional rssi refused" '400 {"status":"error","version":"v4","error":"Invalid v4 uplink payload"}' "$STATUS $BODY"

send GET "$data/v1/lamp/3?on=true"
check "catch-all GET" '200 "Data sent successfully"' "$STATUS $BODY"
if wait_for '[ "$(latest lamp on)" = true ]' 10; then ok "catch-all query value cached"; else fail "on: [$(latest lamp on)]"; fi
check "catch-all path piece as text" '"3"' "$(latest lamp url_segment_1)"
send POST "$data/v1/anything?timestamp=1714557600"
check "catch-all numeric timestamp" '500 "Failed to send data for processing : Invalid data provided"' "$STATUS $BODY"
STATUS=$(curl -s -o /dev/null -w '%{http_code}' -X OPTIONS "$data/v1/x" -H 'Origin: http://a' \
  -H 'Access-Control-Request-Method: POST')
check "OPTIONS answered by CORS" 204 "$STATUS"

port2=$(test_port)
l2='{"name":"second","type":4,"isEnable":true,"config":{"controller":{"options":{"addr":"127.0.0.1","port":"'$port2'",
 "routes":[{"path":"/sensors/:id","deviceIdSource":"url_param","deviceIdKey":"id"}]}}}}'
req POST /v1/datacollector "$l2"
check "second listener added" 200 "$STATUS"
wait_for "curl -s -o /dev/null http://127.0.0.1:$port2/v1/data/tr" 10
send POST "http://127.0.0.1:$port2/sensors/A7" '{"t":{"v":1}}'
check "configured route" '200 "Data sent successfully"' "$STATUS $BODY"
if wait_for '[ "$(latest A7 t_v)" = 1 ]' 10; then ok "configured route value cached"; else fail "t_v: [$(latest A7 t_v)]"; fi

# A SenseCAP collector (type 10) on a listener of its own: the platform posts its events to "/".
port3=$(test_port)
l3='{"name":"sensecap","type":10,"isEnable":true,"config":{"controller":{"options":{"addr":"127.0.0.1","port":"'$port3'"}}}}'
req POST /v1/datacollector "$l3"
check "SenseCAP collector added" 200 "$STATUS"
wait_for "curl -s -o /dev/null http://127.0.0.1:$port3/" 10
msgs='[{"type":"report_telemetry","measurementId":4097,"measurementValue":21.5},'
msgs+='{"type":"report_telemetry","measurementId":4117,"measurementValue":3},{"type":"upload_battery","battery":87}]'
object=$(jq -n --arg m "$msgs" '{data:{messages:($m|fromjson)}} | tojson | tojson | .[1:-1]' -r)
up='{"applicationID":"1","deviceName":"sc-1","devEUI":"AQIDBAUGBwg=","fPort":2,"objectJSON":"'$object'",
 "rxInfo":[{"rssi":-80,"loRaSNR":9.5}],"publishedAt":"'$now'"}'
send POST "http://127.0.0.1:$port3/?event=up" "$up"
check "SenseCAP uplink" '200 "Data received successfully"' "$STATUS $BODY"
if wait_for '[ "$(latest sc-1 temperature)" = 21.5 ]' 10; then ok "SenseCAP value cached"; else fail "temperature: [$(latest sc-1 temperature)]"; fi
check "SenseCAP measurement names" "3 87 9.5 -80" \
  "$(latest sc-1 liguid_level) $(latest sc-1 battery) $(latest sc-1 loRaSNR) $(latest sc-1 rssi)"
send POST "http://127.0.0.1:$port3/?event=UP" "$up"
case "$STATUS $BODY" in
  '500 "Failed to send data for processing : '*) ok "SenseCAP event names are case-sensitive" ;;
  *) fail "event=UP: $STATUS $BODY" ;;
esac

kill -TERM %1; wait
e2e_done
