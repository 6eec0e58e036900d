#!/usr/bin/env bash
# The data folder on a small file system that fills up: while the store cannot write, the data routes
# answer 503 and take nothing; once there is room again they answer 200, and every reading that was
# answered 2xx is in the hour files. Needs a tmpfs of its own (mounted here, so run as root); skipped
# where mounting is not permitted.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

e2e_app full_disk
cd "$APP" || exit 1
DATA="$WORK/data"
mkdir -p "$DATA"
if ! mount -t tmpfs -o size=2m tmpfs "$DATA" 2>/dev/null; then
  echo "skipped: cannot mount a tmpfs here (mounting needs root or CAP_SYS_ADMIN)"
  exit 0
fi
unmount_data() {
  [ -n "${vaxo:-}" ] && kill -KILL "$vaxo" 2>/dev/null && wait "$vaxo" 2>/dev/null
  umount "$DATA" 2>/dev/null || umount -l "$DATA"
  e2e_cleanup
}
trap unmount_data EXIT
sed -i "/^\[AppConfig\]/a data_dir = '$DATA'" trvaxo.toml

./vaxo -noshell > run.log 2>&1 &
vaxo=$!
base="http://127.0.0.1:$WEB_PORT"
data="http://127.0.0.1:$DAPI_PORT"
if wait_for "curl -sf -o /dev/null $base/onboarding && curl -s -o /dev/null $data/v1/data/tr" "$START_WAIT"; then
  ok "server and data listener answer"
else
  fail "server did not start: $(cat run.log)"; e2e_done; exit
fi

# One reading with value $2 through route $1, of device $3: "api" (the metric API's write route on the
# management port, device diskapi unless given) or "tr" (the data listener's, device disktr unless
# given). Leaves the HTTP status in STATUS and the body in BODY; a 2xx is noted in acked as "<device>
# <value>" unless UNKEPT is set (a reading history is set not to keep).
acked=()
post() {
  local url body node
  if [ "$1" = api ]; then
    node=${3:-diskapi}
    url="$base/v1/data"
    body="{\"dataFormat\":\"datapoint\",\"data\":[{\"metric\":\"$node/v\",\"value\":$2}]}"
  else
    node=${3:-disktr}
    url="$data/v1/data/tr"
    body="{\"context\":{\"target_id\":\"$node\"},\"data\":{\"v\":$2}}"
  fi
  STATUS=$(curl -s --max-time 10 -D "$WORK/headers" -o "$WORK/body" -w '%{http_code}' -X POST "$url" \
    -H 'Content-Type: application/json' --data "$body")
  BODY=$(cat "$WORK/body")
  if [[ "$STATUS" == 2* ]] && [ -z "${UNKEPT:-}" ]; then acked+=("$node $2"); fi
}
# Whether the hour files hold the reading "<device> <value>".
stored() {
  grep -rqs -- ",$1,v,$2," "$DATA/metrics"
}

req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")
# History leaves one device out; everything else is kept.
req POST /v1/datastore/config '{"excludeDevices":["diskexcl"]}'
check "history is set to leave diskexcl out" 200 "$STATUS"

n=0
for route in api tr; do
  n=$((n + 1))
  post "$route" "$n"
  check "a reading is taken while there is room ($route)" 200 "$STATUS"
done
wait_for 'stored diskapi 1 && stored disktr 2' 10

# Fill the file system to the last byte.
dd if=/dev/zero of="$DATA/fill" bs=64k > /dev/null 2>&1
check "the file system is full" 0 "$(df --output=avail -B1 "$DATA" | tail -1 | tr -dc 0-9)"

# The store finds out at its next flush at the latest: until then readings may still be taken (and must
# be kept, also those of devices it had no file for yet); from then on both routes refuse.
refused=0
end=$((SECONDS + 20))
while ((SECONDS < end)); do
  for route in api tr; do
    n=$((n + 1))
    post "$route" "$n" "fresh$n"
    if [ "$STATUS" = 503 ]; then refused=$((refused + 1)); fi
  done
  [ "$refused" -ge 2 ] && break
done
echo "# taken after the disk filled, before the refusals began: $((${#acked[@]} - 2))"
if [ "$refused" -ge 2 ]; then ok "a full disk is answered 503"; else fail "no refusal on a full disk: $STATUS $BODY"; fi
for route in api tr; do
  n=$((n + 1))
  post "$route" "$n"
  check "a full disk refuses readings ($route)" 503 "$STATUS"
  contains "the answer says why ($route)" "Storage unavailable" "$BODY"
  contains "and when to come back ($route)" "Retry-After: 1" "$(tr -d '\r' < "$WORK/headers")"
done

# Readings history would never keep are taken while the disk is full, answered as ever: those of a
# device the history settings leave out, and every reading while history is off.
success_api='{"status":"success","message":"Data Sent Successfully"}'
success_tr='"Data sent successfully"'
for route in api tr; do
  n=$((n + 1))
  UNKEPT=1 post "$route" "$n" diskexcl
  check "a left-out device's reading is taken on a full disk ($route)" 200 "$STATUS"
  want=success_$route
  check "and answered as ever ($route)" "${!want}" "$BODY"
  n=$((n + 1))
  post "$route" "$n"
  check "a kept device's reading is still refused ($route)" 503 "$STATUS"
done
# The settings cannot be saved on the full disk, but are in force all the same (answered 500).
req POST /v1/datastore/config '{"isEnabled":false}'
check "history is switched off" false "$(api /v1/datastore/config | jq .isEnabled)"
for route in api tr; do
  n=$((n + 1))
  UNKEPT=1 post "$route" "$n"
  check "with history off a reading is taken on a full disk ($route)" 200 "$STATUS"
  want=success_$route
  check "and answered as ever ($route)" "${!want}" "$BODY"
done
req POST /v1/datastore/config '{"isEnabled":true,"excludeDevices":[]}'
check "history is on again for every device" true "$(api /v1/datastore/config | jq '.isEnabled and .excludeDevices == []')"
for route in api tr; do
  n=$((n + 1))
  post "$route" "$n" diskexcl
  check "the device no longer left out is refused ($route)" 503 "$STATUS"
done

# Room again: the routes take readings once the store has seen that it can write.
rm -f "$DATA/fill"
taken_again=0
end=$((SECONDS + 30))
while ((SECONDS < end)) && [ "$taken_again" -lt 2 ]; do
  for route in api tr; do
    n=$((n + 1))
    post "$route" "$n"
    [[ "$STATUS" == 2* ]] && taken_again=$((taken_again + 1))
  done
  [ "$taken_again" -lt 2 ] && sleep 0.2
done
if [ "$taken_again" -ge 2 ]; then ok "readings are taken again once there is room"; else fail "still refused: $STATUS $BODY"; fi
for route in api tr; do
  n=$((n + 1))
  post "$route" "$n"
  check "a reading is taken after the disk was freed ($route)" 200 "$STATUS"
done

missing() {
  local out="" r
  for r in "${acked[@]}"; do stored $r || out+="[$r] "; done
  echo "$out"
}
if wait_for '[ -z "$(missing)" ]' 20; then
  ok "every reading answered 2xx is in the hour files (${#acked[@]} of $n)"
else
  fail "answered 2xx but not stored: $(missing | head -c 600)"
fi

kill -TERM "$vaxo"
if wait_for "! ps -o stat= -p $vaxo | grep -qv Z" 15; then ok "SIGTERM ends the server"; else fail "server still running"; fi
wait "$vaxo" 2>/dev/null
vaxo=
e2e_done
