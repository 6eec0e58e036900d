#!/usr/bin/env bash
# The serial collectors through the running server, on socat pseudo-terminal pairs: a type-12 collector
# with a fixed column list and server time, then with timestamps from the record; a type-11 collector
# that learns its columns from a header after a tag line; the port lost and back within the reopen
# window, then lost for good (the collector disables itself and stays disabled after a restart); the
# list of named timestamp formats.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"
command -v socat >/dev/null || { echo "socat is missing"; exit 1; }

e2e_app serial
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"
D=$APP/tty

start_server() {
  ./vaxo -noshell > "run$1.log" 2>&1 &
  SERVER=$!
  if ! wait_for "curl -sf $base/onboarding" "$START_WAIT"; then fail "server did not start: $(cat run$1.log)"; e2e_done; exit; fi
}
signin() {
  req POST /users/signin '{"id":"root","password":"rootpw1"}'
  TOKEN=$(jq -r .token <<<"$BODY")
}
# A pty pair: $D/<name>dev for the collector, $D/<name>host for the writer (fd given), held open.
start_pair() {
  local name=$1
  socat "pty,raw,echo=0,link=$D/${name}dev" "pty,raw,echo=0,link=$D/${name}host" 2>>"socat-$name.log" &
  eval "SOCAT_$name=$!"
  wait_for "[ -e $D/${name}dev ] && [ -e $D/${name}host ]" 10 || fail "socat pair $name did not come up"
}
value() {  # value DEVICE METRIC: the live value as JSON
  curl -s -H "Authorization: Bearer $TOKEN" "$base/v1/dashboard/data/$1/$2" | jq -c .Val
}

mkdir -p "$D"
start_pair a
exec 4>"$D/ahost"
start_server 1
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")

req GET /v1/timestamp/formats
check "timestamp formats" "RFC3339Zulu RFC3339Numeric RFC3339Offset ISO8601 ISO8601T ISO8601Compact Unix UnixMilli UnixNano Custom" \
  "$(jq -r '[.[].name] | join(" ")' <<<"$BODY")"
check "the Custom example" '02-Jan-2006' "$(jq -r '.[9].example' <<<"$BODY")"

opts12="\"port\":\"$D/adev\",\"targetID\":\"serdev\",\"baudRate\":9600,\"dataBits\":8,\"parity\":\"None\",\"stopBits\":1,\"decoderType\":2,\"specString\":\"n:temp;ty:number, n:hum;ty:number\",\"recordDelimiter\":\"newLine\""
req POST /v1/datacollector "{\"name\":\"ser12\",\"type\":12,\"isEnable\":true,\"config\":{\"controller\":{\"options\":{$opts12,\"isServerTime\":true}}}}"
check "type 12 added" 200 "$STATUS"
id12=$(jq -r . <<<"$BODY")
printf '21.5,40\r\n' >&4
if wait_for "[ \"\$(value serdev temp)\" = 21.5 ]" 10; then ok "a record reaches the live cache"; else fail "no temp: $(value serdev temp) $(tail -5 run1.log)"; fi
check "second column" 40 "$(value serdev hum)"
if wait_for "find . -path '*/metrics/*/serdev/*.csv' | xargs -r grep -q 'temp,21.5'" 20; then
  ok "hour file fills"
else
  fail "no hour file: $(find . -path '*metrics*' | head)"
fi

# Timestamps from the record: column 1 in UTC.
req PUT /v1/datacollector/$id12 "{\"name\":\"ser12\",\"type\":12,\"isEnable\":true,\"config\":{\"controller\":{\"options\":{$opts12,\"isServerTime\":false,\"timeStampIndex\":\"1\",\"timeStampFormat\":\"2006-01-02 15:04:05\",\"isUTCTimeZone\":true}}}}"
check "updated" 200 "$STATUS"
ago=$(date -u -d '1 minute ago' '+%Y-%m-%d %H:%M:%S')
want=$(date -u -d "$ago UTC" '+%Y-%m-%dT%H:%M:%S')
wait_for "printf '%s,22.5\n' '$ago' >&4; [ \"\$(value serdev hum)\" = 22.5 ]" 10
got=$(curl -s -H "Authorization: Bearer $TOKEN" "$base/v1/dashboard/data/serdev/hum")
contains "the record's time is the reading's time" "$want" "$(jq -r .Timestamp <<<"$got")"

# Type 11: the header after a tag line.
start_pair b
exec 5>"$D/bhost"
req POST /v1/datacollector "{\"name\":\"ser11\",\"type\":11,\"isEnable\":true,\"config\":{\"controller\":{\"options\":{\"port\":\"$D/bdev\",\"targetID\":\"serhdr\",\"baudRate\":115200,\"dataBits\":8,\"stopBits\":1,\"decoderType\":3,\"specString\":[],\"isSpecDynamic\":true,\"isHeaderTag\":true,\"headerTag\":\"#HDR\",\"isServerTime\":true,\"recordDelimiter\":\"both\"}}}}"
check "type 11 added" 200 "$STATUS"
id11=$(jq -r . <<<"$BODY")
printf '#HDR\r\ntime,temp,hum\r\n12:00,21.5,40\r\n' >&5
if wait_for "[ \"\$(value serhdr temp)\" = 21.5 ]" 10; then ok "learned columns give data"; else fail "no learned data: $(tail -5 run1.log)"; fi
check "hum" 40 "$(value serhdr hum)"
check "time as text" '"12:00"' "$(value serhdr time)"
req GET /v1/datacollector/$id11
check "the learned columns are stored with their types" '[{"n":"time","ty":"string"},{"n":"temp","ty":"number"},{"n":"hum","ty":"number"}]' \
  "$(jq -c .controller.options.specString <<<"$BODY")"

# Lost and back within the reopen window: the old pty is gone, so the collector must open the link anew.
exec 4>&-
kill "$SOCAT_a"; wait "$SOCAT_a" 2>/dev/null
start_pair a
exec 4>"$D/ahost"
req PUT /v1/datacollector/$id12 "{\"name\":\"ser12\",\"type\":12,\"isEnable\":true,\"config\":{\"controller\":{\"options\":{$opts12,\"isServerTime\":true}}}}"
if wait_for "printf '23.5,41\n' >&4; [ \"\$(value serdev temp)\" = 23.5 ]" 25; then ok "reading resumes after the port returns"; else fail "no data after reopen: $(tail -5 run1.log)"; fi

# Lost for good: disabled after the attempts, and stored so.
exec 4>&-
kill "$SOCAT_a"; wait "$SOCAT_a" 2>/dev/null
if wait_for "curl -s -H 'Authorization: Bearer $TOKEN' $base/v1/datacollector/$id12 | jq -e '.isEnabled == false'" 45; then
  ok "the collector disables itself"
else
  fail "still enabled: $(curl -s -H "Authorization: Bearer $TOKEN" $base/v1/datacollector/$id12)"
fi
kill -TERM "$SERVER"; wait "$SERVER"
start_server 2
signin
req GET /v1/datacollector/$id12
check "stored disabled" "false false" "$(jq -r '"\(.isEnabled) \(.controller.status)"' <<<"$BODY")"
req GET /v1/datacollector/$id11
check "the learned collector reloads enabled" "true" "$(jq -r .isEnabled <<<"$BODY")"
printf '12:05,22,41\r\n' >&5
if wait_for "[ \"\$(value serhdr temp)\" = 22 ]" 10; then ok "the stored header is used after a restart"; else fail "no data after restart"; fi

exec 5>&-
kill -TERM "$SERVER"; wait "$SERVER"
e2e_done
