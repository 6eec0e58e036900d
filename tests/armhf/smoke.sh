#!/usr/bin/env bash
# One run of the armhf vaxo under qemu-arm, as on a board: start, first-run set-up, a reading written
# through the metric API, read back from the live cache and found in its hour file, clean stop.
# Usage: tests/armhf/smoke.sh BIN_DIR (a folder holding the armhf vaxo)
source "$(dirname "$0")/../e2e/lib.sh"
e2e_init "$@"
QEMU=(qemu-arm)  # the armhf C library is the multiarch one (see cmake/armhf.toolchain.cmake)

e2e_app armhf
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"
contains "the program is 32-bit ARM" "ARM, EABI5" "$(file -b vaxo)"

# Emulation makes the start slower than on a board: the limits are generous.
"${QEMU[@]}" ./vaxo -noshell > run.log 2>&1 &
pid=$!
if wait_for "curl -sf $base/onboarding" 120; then ok "server answers"; else fail "server did not start: $(cat run.log)"; e2e_done; exit; fi
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
check "first-run set-up" 200 "$STATUS"
TOKEN=$(jq -r .payload.token <<<"$BODY")

ts=$(date +%s%3N)
hour=$(date -u -d "@$((ts / 1000))" +%H)
STATUS=$(curl -s -o "$WORK/body" -w '%{http_code}' -X POST "$base/v1/data" -H 'Content-Type: application/json' \
  --data "{\"dataFormat\":\"datapoint\",\"data\":[{\"metric\":\"boiler/temp\",\"timestamp\":$ts,\"value\":21.5}]}")
check "reading written" '200 {"status":"success","message":"Data Sent Successfully"}' "$STATUS $(cat "$WORK/body")"
latest() { curl -s -H "Authorization: Bearer $TOKEN" "$base/v1/dashboard/data/boiler/temp" | jq -r .Val; }
if wait_for '[ "$(latest)" = 21.5 ]' 30; then ok "reading read back"; else fail "cached value: [$(latest)]"; fi

# A clean stop writes the hour file.
kill -TERM "$pid"
if wait_for "! kill -0 $pid" 60; then ok "stopped"; else fail "still running after SIGTERM"; kill -KILL "$pid"; fi
wait "$pid"
check "exit status" 0 "$?"
file=$(find . -path "*/metrics/*/boiler/$hour.csv" | head -1)
if [ -n "$file" ] && grep -q "21.5" "$file"; then ok "reading in the hour file ($file)"
else fail "no hour file holding the reading: $(find . -path '*metrics*' | head -20) $(cat "$file" 2>/dev/null)"; fi

e2e_done
