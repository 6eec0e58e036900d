#!/usr/bin/env bash
# Rule actions that write readings: a set-metric action and an event counter on one rule, a node counter
# on a wildcard rule, and the options the server refuses.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

e2e_app actions
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"

./vaxo -noshell > run.log 2>&1 &
if wait_for "curl -sf $base/onboarding" "$START_WAIT"; then ok "server answers"; else fail "server did not start: $(cat run.log)"; e2e_done; exit; fi
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")

# latest NODE METRIC: the dashboard's latest value of a metric (empty when none).
latest() {
  api "/v1/dashboard/data/$1/$2" | jq -r .Val
}
# expect_latest DESCRIPTION NODE METRIC VALUE: waits up to 10 s for the value.
expect_latest() {
  if wait_for "[ \"\$(latest $2 $3)\" == '$4' ]" 10; then ok "$1"; else fail "$1: want [$4] got [$(latest "$2" "$3")]"; fi
}
# action NAME KIND OPTIONS-JSON: creates an action; its id in ACTION.
action() {
  req POST /v1/rules/action "{\"name\":\"$1\",\"kind\":$2,\"options\":$3,\"is_next\":false,\"next_id\":\"\"}"
  ACTION=$(jq -r . <<<"$BODY")
}

req POST /v1/rules/trigger '{"name":"boilerHot","condition":"[/boiler/temp] > 30","is_en":true,"isConditionValid":true}'
check "rule created" 200 "$STATUS"
hot=$(jq -r . <<<"$BODY")

action double 10 '{"nodeID":"alarms","metricName":"boilerHot","datatype":"number","rhs":"expr://temp * 2"}'
check "set-metric action created" 200 "$STATUS"
double=$ACTION
action hotCount 102 '{"id":"alarms","metricName":"hotCount","resetConfig":{"frequencyType":2,"at":"00:00"}}'
check "event counter created" 200 "$STATUS"
count=$ACTION
req POST "/v1/rules/trigger/$hot/action/$double"
check "set-metric attached" 200 "$STATUS"
req POST "/v1/rules/trigger/$hot/action/$count"
check "counter attached" 200 "$STATUS"

req POST "/v1/data/for/boiler?temp=35"
expect_latest "set-metric writes twice the temperature" alarms boilerHot 70
expect_latest "the event counter counts the firing" alarms hotCount 1
req POST "/v1/data/for/boiler?temp=40"
expect_latest "set-metric follows the next reading" alarms boilerHot 80
expect_latest "the event counter counts the second firing" alarms hotCount 2
req POST "/v1/data/for/boiler?temp=20"
req POST "/v1/data/for/boiler?temp=31"
expect_latest "a false result runs nothing, the next true one does" alarms hotCount 3
check "set-metric value of the last firing" 62 "$(latest alarms boilerHot)"

for line in boilerHot,70 boilerHot,80 hotCount,1 hotCount,2; do
  if wait_for "find . -path '*/metrics/*/alarms/*.csv' | xargs -r grep -q '$line'" 20; then
    ok "hour file of alarms holds $line"
  else
    fail "hour file of alarms lacks $line: $(find . -path '*/metrics/*/alarms/*' | xargs -r cat | head)"
  fi
done

# A node counter on a wildcard rule counts distinct devices.
req POST /v1/rules/trigger '{"name":"anyAlarm","condition":"[/*/alarm] == true","is_en":true,"isConditionValid":true}'
check "wildcard rule created" 200 "$STATUS"
any=$(jq -r . <<<"$BODY")
action devices 101 '{"id":"alarms","metricName":"devices"}'
check "node counter created" 200 "$STATUS"
devices=$ACTION
req POST "/v1/rules/trigger/$any/action/$devices"
check "node counter attached" 200 "$STATUS"

req POST "/v1/data/for/a?alarm=true"
expect_latest "device a counted" alarms devices 1
req POST "/v1/data/for/b?alarm=true"
expect_latest "device b counted" alarms devices 2
req POST "/v1/data/for/a?alarm=true"
check "device a again reads" 2 "$(latest alarms devices)"
# The rule's firings run in order, so once c is counted the second a has been seen.
req POST "/v1/data/for/c?alarm=true"
expect_latest "device a is not counted twice" alarms devices 3

# The counters' readings pass the device normaliser, so their node is a device; the posted readings of
# a, b and c go to the rules as posted and are not.
req GET /v1/devices
check "the counters' node is a device, the posted ones are not" '["alarms"]' \
  "$(jq -c '[.[].deviceId | select(. == "alarms" or . == "a" or . == "b" or . == "c")]' <<<"$BODY")"

req POST "/v1/rules/action/$devices/reset"
check "node counter reset" '200 "Action reset successfull"' "$STATUS $BODY"
expect_latest "reset brings the count back to 0" alarms devices 0
req POST "/v1/data/for/a?alarm=true"
expect_latest "after a reset a device counts again" alarms devices 1

# Options the server refuses, each with its own text.
action kind3 3 '{}'
check "kind 3 refused" '500 "Failed : Error invalid kind of action"' "$STATUS $BODY"
action capital 10 '{"nodeID":"alarms","metricName":"x","datatype":"Number","rhs":"1"}'
check "datatype Number refused" '500 "Failed : invalid datatype: Number"' "$STATUS $BODY"
action noreset 102 '{"id":"alarms","metricName":"y"}'
check "event counter without resetConfig refused" \
  '500 "Failed : Error in action configuration - schedular config is mandatory"' "$STATUS $BODY"
req GET /v1/rules/action
check "refused actions are not kept" '["devices","double","hotCount"]' "$(jq -c '[.[].name] | sort' <<<"$BODY")"

kill -TERM %1; wait
e2e_done
