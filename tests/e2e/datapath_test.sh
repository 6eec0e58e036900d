#!/usr/bin/env bash
# The data path through the running server: devices with metric settings, data streams written into the
# live cache and read back from the dashboard data routes, the hour files of the history store, the
# history route, the device export file, and enabling and disabling devices.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

e2e_app datapath
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"

./vaxo -noshell > run.log 2>&1 &
if wait_for "curl -sf $base/onboarding" "$START_WAIT"; then ok "server answers"; else fail "server did not start: $(cat run.log)"; e2e_done; exit; fi
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")

# Devices with metric settings.
dev='{"deviceId":"boiler","alias":"","isEnabled":true,"metrics":{"temp":{"type":"number","precision":1,"setPrecision":true}}}'
req POST /v1/device "$dev"
check "device created" 201 "$STATUS"
req POST /v1/device "$dev"
check "duplicate refused" "409 Device 'boiler' already exists" "$STATUS $(jq -r .error <<<"$BODY")"
req POST /v1/device '{"deviceId":"x","timeout":"soon"}'
check "bad input refused" 400 "$STATUS"
contains "schema text names the field" "Timeout" "$BODY"
check "export file lists the device" '["boiler"]' "$(jq -c '[.[].deviceId]' devices/devices.json 2>/dev/null)"

# A data stream: created with a first zero value, then read back.
req POST /v1/datacache '{"targetID":"boiler","propertyName":"temp","propertyType":"number"}'
check "stream created" '200 "Data source added successfully"' "$STATUS $BODY"
req POST /v1/datacache '{"targetID":"x","targetIP":"system","propertyName":"temp","propertyType":"number"}'
check "system node reserved" '500 "Error in crearting datasource - system node is reserved by software"' "$STATUS $BODY"
req GET /v1/dashboard/data/boiler/temp
check "latest value" 0 "$(jq -r .Val <<<"$BODY")"
req POST /v1/dashboard/data/buffer/stacked '{"metrics":["/boiler/temp"]}'
check "recent samples table header" '["timestamp","/boiler/temp"]' "$(jq -c '.[0]' <<<"$BODY")"
check "recent samples table value" 0 "$(jq -c '.[1][1]' <<<"$BODY")"
req GET /v1/dashboard/data/buffer/boiler/temp
check "ring view" 1 "$(jq '.data | length' <<<"$BODY")"
req GET /v1/dashboard/data/source/boiler/types
check "data types" '[{"name":"temp","type":"number"}]' "$(jq -c . <<<"$BODY")"
req GET /v1/dashboard/data/sources
check "data sources" '["boiler"]' "$BODY"
req POST '/v1/dashboard/data/metrics?search=BOIL' '["temp"]'
check "metric table: a device never seen shows no values" '[{"deviceID":"boiler","lastConnectedTime":"","temp":""}]' "$BODY"
req POST '/v1/dashboard/data/metrics?search=nomatch' '["temp"]'
check "metric table without devices" 'null' "$BODY"

# Enable and disable.
req POST /v1/device/boiler/disable
check "disabled" 200 "$STATUS"
req GET /v1/dashboard/data/source/boiler/types
check "a disabled device lists no types" '[]' "$(jq -c . <<<"$BODY")"
req POST /v1/device/boiler/enable
check "enabled" 200 "$STATUS"
req GET /v1/dashboard/data/sources
check "listed again" '["boiler"]' "$BODY"

# Reset and delete.
req POST /v1/datacache/reset/data/target/boiler/metric/temp
check "reset" '200 "Delete data stream successful"' "$STATUS $BODY"
req DELETE /v1/datacache/data/target/boiler/metric/temp
check "deleted" '200 "Delete data stream successful"' "$STATUS $BODY"
req GET /v1/dashboard/data/boiler/temp
check "deleted stream has no value" '""' "$(jq -c .Val <<<"$BODY")"

# Stopping the server writes the hour file; the history route reads it back after a restart.
kill -TERM %1; wait
# Any hour: the reading may have been filed just before an hour began.
file=$(find . -path "*/metrics/*/boiler/[0-2][0-9].csv" | head -1)
if [ -n "$file" ]; then ok "hour file written ($file)"; else fail "no hour file: $(find . -path '*metrics*' | head -20)"; fi
./vaxo -noshell > run2.log 2>&1 &
wait_for "curl -sf $base/onboarding" 30
req POST /users/signin '{"id":"root","password":"rootpw1"}'
TOKEN=$(jq -r .token <<<"$BODY")
from=$(date -u -d '-10 min' +%Y-%m-%d:%H:%M)
to=$(date -u -d '+1 min' +%Y-%m-%d:%H:%M)
req POST /v1/dashboard/data/history/boiler/temp "{\"from\":\"$from\",\"to\":\"$to\",\"resolution\":0,\"downsampling\":0}"
check "history series" '"/boiler/temp"' "$(jq -c '.[0].name' <<<"$BODY")"
check "history value" 0 "$(jq -c '.[0].data[0][1]' <<<"$BODY")"
req DELETE /v1/device/boiler
check "device deleted" 200 "$STATUS"
check "export file follows" '' "$(jq -c '[.[].deviceId]' devices/devices.json 2>/dev/null)"
kill -TERM %1; wait

e2e_done
