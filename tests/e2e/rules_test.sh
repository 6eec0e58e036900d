#!/usr/bin/env bash
# The rule store through the running server: triggers created, listed, read, changed, enabled, disabled,
# reset and deleted; the features in use; condition validation.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

e2e_app rules
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"

./vaxo -noshell > run.log 2>&1 &
if wait_for "curl -sf $base/onboarding" "$START_WAIT"; then ok "server answers"; else fail "server did not start: $(cat run.log)"; e2e_done; exit; fi
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")

req POST /v1/rules/trigger '{"name":"hot","condition":"[/boiler/temp]>20&&changed(\"[/boiler/state]\")","is_en":true,"units":1,"timer":0,"isConditionValid":true}'
check "trigger created" 200 "$STATUS"
id=$(jq -r . <<<"$BODY")
check "trigger id is a record id" 20 "${#id}"

req GET /v1/rules/trigger
check "listed" "[\"hot\"]" "$(jq -c '[.[].name]' <<<"$BODY")"
req GET "/v1/rules/trigger/$id"
check "read back" '"[/boiler/temp]>20&&changed(\"[/boiler/state]\")"' "$(jq -c .condition <<<"$BODY")"

req GET /v1/rules/features
check "features of the cached metrics" 200 "$STATUS"

req PUT "/v1/rules/trigger/$id" '{"name":"hotter","condition":"[/boiler/temp] > 30","isConditionValid":true}'
check "changed" 200 "$STATUS"
req GET "/v1/rules/trigger/$id"
check "change stored" '"hotter"' "$(jq -c .name <<<"$BODY")"
# A rule's name must say something: blanks are refused when adding and when renaming.
req POST /v1/rules/trigger '{"name":"   ","condition":"true","is_en":false,"isConditionValid":true}'
check "a blank name is refused" '500 "Failed : Error adding trigger - name must not be blank"' "$STATUS $BODY"
req PUT "/v1/rules/trigger/$id" '{"name":" \t ","condition":"[/boiler/temp] > 30","isConditionValid":true}'
check "a rename to blanks is refused" '500 "Failed : Error updating trigger - name must not be blank"' "$STATUS $BODY"
req GET "/v1/rules/trigger/$id"
check "the name stays" '"hotter"' "$(jq -c .name <<<"$BODY")"

req POST "/v1/rules/trigger/$id/disable"
check "disabled" '200 "Trigger disabled successfully"' "$STATUS $BODY"
req POST "/v1/rules/trigger/$id/enable"
check "enabled" '200 "Trigger enabled successfully"' "$STATUS $BODY"
req POST "/v1/rules/trigger/reset/$id"
check "reset" '200 "Trigger reset successfully"' "$STATUS $BODY"

for cond in '[/boiler/temp] > 20 && changed("[/boiler/state]")' '[/boiler/temp]>20&&changed("[/boiler/state]")'; do
  STATUS=$(curl -s -o "$WORK/body" -w '%{http_code}' -H "Authorization: Bearer $TOKEN" \
    --data-urlencode "condition=$cond" "$base/v1/rules/validate/expression")
  check "valid: $cond" "200 true" "$STATUS $(cat "$WORK/body")"
done
for cond in '[/boiler/temp] >' 'nosuch("[/boiler/temp]")'; do
  STATUS=$(curl -s -o "$WORK/body" -w '%{http_code}' -H "Authorization: Bearer $TOKEN" \
    --data-urlencode "condition=$cond" "$base/v1/rules/validate/expression")
  check "invalid: $cond" "500 false" "$STATUS $(cat "$WORK/body")"
done

# Readings posted for a target reach the rules engine, the cache and the hour files.
req POST "/v1/data/for/pump7?flow=12.5&on=true"
check "data posted" '200 "Data sent successfully"' "$STATUS $BODY"
if wait_for "curl -sf -H 'Authorization: Bearer $TOKEN' $base/v1/dashboard/data/pump7/flow | grep -q 12.5" 10; then
  ok "posted value read back from the dashboard data route"
else
  fail "posted value not in the cache: $(curl -s -H "Authorization: Bearer $TOKEN" $base/v1/dashboard/data/pump7/flow)"
fi
if wait_for "find . -path '*/metrics/*/pump7/*.csv' | xargs -r grep -q 'flow,12.5'" 20; then
  ok "posted value in the hour file"
else
  fail "posted value not in an hour file: $(find . -path '*/metrics/*' | head)"
fi

req DELETE "/v1/rules/trigger/$id"
check "deleted" '200 "Trigger deleted successfully"' "$STATUS $BODY"
req GET /v1/rules/trigger
check "nothing left" "[]" "$BODY"

# The store survives a restart of the process.
req POST /v1/rules/trigger '{"name":"kept","condition":"[/a/b] > 1","is_en":true,"isConditionValid":true}'
kill -TERM %1; wait
./vaxo -noshell > run2.log 2>&1 &
wait_for "curl -sf $base/onboarding" 30
req POST /users/signin '{"id":"root","password":"rootpw1"}'
TOKEN=$(jq -r .token <<<"$BODY")
req GET /v1/rules/trigger
check "trigger kept across a restart" '["kept"]' "$(jq -c '[.[].name]' <<<"$BODY")"
kill -TERM %1; wait

e2e_done
