#!/usr/bin/env bash
# The ping monitor through the running server: the default monitor, a target on 127.0.0.1 pinged for
# real (root or CAP_NET_RAW needed; without it only the administration is checked), its metrics on the
# web port, the handlers' errors, and the target again after a restart.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

e2e_app monitor
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"
privileged=0
python3 -c 'import socket; socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)' 2>/dev/null &&
  privileged=1

./vaxo -noshell > run.log 2>&1 &
pid=$!
if wait_for "curl -sf $base/onboarding" "$START_WAIT"; then ok "server answers"; else fail "server did not start: $(cat run.log)"; e2e_done; exit; fi
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")

req GET /v1/monitor
check "the default monitor" '200 DefaultPinger 1 3 3 2 10 5 50 20' \
  "$STATUS $(jq -r '"\(.name) \(.type) \(.controller.options | "\(.type) \(.duration) \(.unit) \(.readTimeout) \(.numPackets) \(.maxPercentageLoss) \(.maxRTT)")"' <<<"$BODY")"
mon=$(jq -r .id <<<"$BODY")

req POST "/v1/monitor/target/$mon" '{"isEn":true,"name":"lo","options":"{\"addr\":\"127.0.0.1\",\"numPackets\":2}"}'
check "target added" 200 "$STATUS"
tgt=$(jq -r . <<<"$BODY")
check "target id is 20 characters" 20 "${#tgt}"

target_state() {
  req GET "/v1/monitor/target/$mon/$tgt"
  jq -r 'fromjson | "\(.state) \(.stats.packetsRecv)"' <<<"$BODY"
}
if [ "$privileged" = 1 ]; then
  if wait_for '[ "$(target_state)" = "3 2" ]' 20; then ok "pinged: state 3, 2 replies"; else fail "target: $BODY"; fi
  # The reading reaches the live cache through the data path just after the target's state changes. The
  # device registry gives a new device named 127.0.0.1 the alias 127_0_0_1, which names its node.
  metric() { req GET "/v1/dashboard/data/127_0_0_1/$1"; jq -r .Val <<<"$BODY"; }
  wait_for '[ "$(metric recvPackets)" = 2 ]' 10
  check "recvPackets on the web port" 2 "$(metric recvPackets)"
  check "percentageLoss on the web port" 0 "$(metric percentageLoss)"
else
  echo "note: no raw-socket rights here, the pings themselves are not checked"
  check "unprivileged: state stays 1" "1 0" "$(target_state)"
fi

status_body() {
  local out
  out=$(curl -s -o "$WORK/body" -w '%{http_code}' -X "$1" "$base$2" -H "Authorization: Bearer $TOKEN" \
    -H "Content-Type: $3" --data "$4")
  echo "$out $(cat "$WORK/body")"
}
check "charset parameter refused" '500 "Invalid request body provided"' \
  "$(status_body PUT "/v1/monitor/$mon" 'application/json; charset=utf-8' '{"name":"DefaultPinger","type":1,"isEnable":true,"config":"{}"}')"
check "options not JSON" '500 "Failed : Invalid target configuration provided"' \
  "$(status_body POST "/v1/monitor/target/$mon" application/json '{"isEn":true,"name":"x","options":"x"}')"
req DELETE "/v1/monitor/target/$mon/nope"
check "deleting an unknown target" '200 "Deleting target successful"' "$STATUS $BODY"
req POST "/v1/monitor/target/$mon/nope/enable"
check "enabling an unknown target" '500 "Failed : session not found"' "$STATUS $BODY"

kill -TERM $pid; wait $pid
./vaxo -noshell > run2.log 2>&1 &
pid=$!
wait_for "curl -sf $base/onboarding" 30
req POST /users/signin '{"id":"root","password":"rootpw1"}'
TOKEN=$(jq -r .token <<<"$BODY")
req GET "/v1/monitor/targets/$mon"
check "the target is listed after the restart" "200 lo" "$STATUS $(jq -r '.[0] | fromjson | .name' <<<"$BODY")"
if [ "$privileged" = 1 ]; then
  if wait_for '[ "$(target_state)" = "3 2" ]' 20; then ok "pinged again after the restart"; else fail "target: $BODY"; fi
fi
kill -TERM $pid; wait $pid
e2e_done
