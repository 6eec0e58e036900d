#!/usr/bin/env bash
# Collectors through the running server: a virtual sensor added over REST replays its CSV into the live
# cache and the hour files, keeps its id and runs again after a restart (by signal and by the shell's
# restart), and is disabled, enabled and deleted; its command and target routes, the type list, the debug
# capture and the memory logger's routes answer.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

e2e_app collectors
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"

start_server() {
  ./vaxo -noshell > "run$1.log" 2>&1 &
  if ! wait_for "curl -sf $base/onboarding" "$START_WAIT"; then fail "server did not start: $(cat run$1.log)"; e2e_done; exit; fi
}
signin() {
  req POST /users/signin '{"id":"root","password":"rootpw1"}'
  TOKEN=$(jq -r .token <<<"$BODY")
}

start_server 1
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")

vs='{"name":"vs1","type":9,"isEnable":true,"config":{"controller":{"options":{"devID":"vsdemo","sampleRate":1,"csvData":"n:temp;ty:number,n:on;ty:bool\n21.5,true\nx,false\n"}}}}'
req POST /v1/datacollector "$vs"
check "added" 200 "$STATUS"
id=$(jq -r . <<<"$BODY")
check "a 20-character id" 20 "${#id}"
if wait_for "curl -s -H 'Authorization: Bearer $TOKEN' $base/v1/dashboard/data/vsdemo/temp | jq -e '.Val == 21.5'" 3; then
  ok "replayed value in the live cache"
else
  fail "no value: $(curl -s -H "Authorization: Bearer $TOKEN" $base/v1/dashboard/data/vsdemo/temp)"
fi
if wait_for "find . -path '*/metrics/*/vsdemo/*.csv' | xargs -r grep -q 'temp,21.5'" 20; then
  ok "hour file fills"
else
  fail "no hour file: $(find . -path '*metrics*' | head)"
fi

req POST /v1/datacollector "$vs"
check "same name again" '500 "Name already exists"' "$STATUS $BODY"
STATUS=$(curl -s -o "$WORK/body" -w '%{http_code}' -X POST "$base/v1/datacollector" -H "Authorization: Bearer $TOKEN" \
  -H 'Content-Type: application/json; charset=utf-8' --data "$vs")
check "a content type with parameters" '500 "Invalid request body provided"' "$STATUS $(cat "$WORK/body")"
req GET '/v1/datacollectors?types=9'
check "listed by type" "$id" "$(jq -r '.[0].id' <<<"$BODY")"
req GET '/v1/datacollectors?types=8'
check "not listed under another type" null "$BODY"
req GET /v1/datacollector/types
check "types have the virtual sensor" '"Virtual Sensor"' "$(jq -c '."9"' <<<"$BODY")"
check "types lack the TCP client" null "$(jq -c '."1"' <<<"$BODY")"
# A virtual sensor has no commands and no targets of its own: every such route succeeds with an empty
# answer, and a target asked for by id is answered with that id.
while IFS='|' read -r method path body want; do
  req "$method" "$path" "$body"
  check "$method $path" "$want" "$STATUS $BODY"
done <<EOF_ROUTES
POST|/v1/datacollector/command/$id|{"name":"c","type":1}|200 ""
GET|/v1/datacollector/command/$id/c1||200 ""
PUT|/v1/datacollector/command/$id/c1|{"name":"c"}|200 "Updating command successful"
GET|/v1/datacollector/commands/$id||200 []
POST|/v1/datacollector/command/$id/c1/enable||200 "Enabling command successful"
POST|/v1/datacollector/command/$id/c1/disable||200 "Disabling command successful"
DELETE|/v1/datacollector/command/$id/c1||200 "Deleting command successful"
POST|/v1/datacollector/target/$id|{"isEn":true,"name":"t","options":"{}"}|200 ""
GET|/v1/datacollector/target/$id/t1||200 "t1"
PUT|/v1/datacollector/target/$id/t1|{"isEn":true,"name":"t","options":"{}"}|200 "Updating target successful"
GET|/v1/datacollector/targets/$id||200 []
POST|/v1/datacollector/target/$id/t1/enable||200 "Enabling target successful"
POST|/v1/datacollector/target/$id/t1/disable||200 "Disabling target successful"
POST|/v1/datacollector/target/$id/refresh||200 "Refresh targets successful"
DELETE|/v1/datacollector/target/$id/t1||200 "Deleting target successful"
GET|/v1/datacollector/commands/nope||500 "Datacollector not found"
EOF_ROUTES
req GET /v1/datacollector/serial/ports
check "serial ports answer a list" 200 "$STATUS"
req GET /v1/memorylogger/signatures
check "no memory-logger signatures" '[]' "$BODY"
req GET /v1/memorylogger/signature/nope/buffer
check "unknown memory-logger entry" '500 null' "$STATUS $BODY"
req POST '/v1/memorylogger/signature/nope/buffer/size?size=abc'
check "bad ring size" '400 "Invalid size provided"' "$STATUS $BODY"
req POST /v1/memorylogger/signature/nope/counters/clear
check "clear counters" 204 "$STATUS"
req GET /v1/memorylogger/signature/nope/buffer/clear
check "clear buffer" 204 "$STATUS"

req POST /v1/datacollector/$id/debug/enable
check "debug enabled" '200 "Enable debug successful"' "$STATUS $BODY"
if [ -f debug/datacollectors/vs1/debug.log ]; then ok "debug file created"; else fail "no debug file: $(find debug)"; fi
req GET /v1/datacollector/$id/debug/status
check "debug status" true "$BODY"

# The number of values of "on" (in every row) in the live cache's ring.
samples() {
  req GET /v1/dashboard/data/buffer/vsdemo/on
  jq '.data | length' <<<"$BODY"
}

# After a signal and a new start: same id, running, one value a second.
kill -TERM %1; wait
start_server 2
signin
req GET /v1/datacollector/$id
check "kept after a restart" "vs1 true" "$(jq -r '"\(.name) \(.isEnabled)"' <<<"$BODY")"
before=$(samples)
if wait_for "[ \$(curl -s -H 'Authorization: Bearer $TOKEN' $base/v1/dashboard/data/buffer/vsdemo/on | jq '.data | length') -ge $((before + 2)) ]" 10; then
  ok "values arrive after the restart"
else
  fail "no values after the restart: $before -> $(samples)"
fi
kill -TERM %1; wait

# The shell's restart: still one replay task (one value a second, not two).
mkfifo shell_in
./vaxo < shell_in > run3.log 2>&1 &
exec 3> shell_in
wait_for "curl -sf $base/onboarding" 30
printf 'restart\n' >&3
wait_for "[ \$(grep -c '^Connect to VAXO using a web browser$' run3.log) -ge 2 ]" 60
wait_for "curl -sf $base/onboarding" 30
signin
req GET /v1/datacollector/$id
check "kept after the shell's restart" "vs1 true" "$(jq -r '"\(.name) \(.isEnabled)"' <<<"$BODY")"
# The rate from the values' own times, not from when this client saw them: a loaded machine runs curl and
# jq late and unevenly, and counted by the client's clock one run gave 1.8 a second.
first=$(samples)
wait_for "[ \$(curl -s -H 'Authorization: Bearer $TOKEN' $base/v1/dashboard/data/buffer/vsdemo/on | jq '.data | length') -ge $((first + 6)) ]" 20
req GET /v1/dashboard/data/buffer/vsdemo/on
rate=$(jq -r --argjson from "$first" '[.data[$from:][] | .[0] | sub("[+-][0-9]{2}:[0-9]{2}$"; "Z") | fromdateiso8601] as $t
  | if ($t | length) < 2 or ($t[-1] == $t[0]) then "none" else ((($t | length) - 1) / ($t[-1] - $t[0]) * 10 | round / 10) end' <<<"$BODY")
if [ "$rate" != none ] && python3 -c "import sys; sys.exit(0 if 0.5 <= $rate <= 1.6 else 1)"; then
  ok "one value a second after the shell's restart ($rate/s)"
else
  fail "rate after the shell's restart: $rate/s"
fi

req POST /v1/datacollector/disable/$id
check "disabled" '200 "Disabled data collector successfully"' "$STATUS $BODY"
req POST /v1/datacollector/enable/$id
check "enabled" '200 "Enabled data collector successfully"' "$STATUS $BODY"
req DELETE /v1/datacollector/$id
check "deleted" '200 "Delete data collector successful"' "$STATUS $BODY"
req GET /v1/datacollector/$id
check "gone" '500 "Datacollector not found"' "$STATUS $BODY"
printf 'quit\n' >&3
exec 3>&-
wait

e2e_done
