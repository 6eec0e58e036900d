#!/usr/bin/env bash
# Dashboards and groups through the running server: the default dashboard of a fresh database, create,
# update, order, default and delete, the group filter for non-administrators, the groups in use.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

e2e_app dashboards
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"

./vaxo -noshell > run.log 2>&1 &
if wait_for "curl -sf $base/onboarding" "$START_WAIT"; then ok "server answers"; else fail "server did not start: $(cat run.log)"; e2e_done; exit; fi
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
admin=$(jq -r .payload.token <<<"$BODY")
TOKEN=$admin

req GET /v1/dashboards
check "fresh database has the default dashboard" '["Grid Dashboard"]' "$(jq -c '[.[].name]' <<<"$BODY")"
first=$(jq -r '.[0].id' <<<"$BODY")

req POST /v1/dashboard '{"name":"Plant","type":"grid","desc":"Hall 1","groups":["ops"]}'
check "created" 201 "$STATUS"
plant=$(jq -r . <<<"$BODY")
req POST /v1/dashboard '{"name":"Office","type":"grid","groups":["admins"]}'
office=$(jq -r . <<<"$BODY")

req PUT "/v1/dashboard/$plant" '{"name":"Plant 2"}'
check "updated" 200 "$STATUS"
req GET "/v1/dashboard/$plant"
check "update stored, the rest kept" '"Plant 2" "Hall 1"' "$(jq -c .name <<<"$BODY") $(jq -c .desc <<<"$BODY")"

req POST /v1/dashboard/order "{\"order\":[\"$office\",\"$plant\",\"$first\"]}"
check "ordered" 200 "$STATUS"
req GET /v1/dashboards
check "listing follows the order" '["Office","Plant 2","Grid Dashboard"]' "$(jq -c '[.[].name]' <<<"$BODY")"

req PUT "/v1/dashboard/$plant" '{"default":true}'
req PUT "/v1/dashboard/$office" '{"default":true}'
req GET /v1/dashboards
check "one default at a time" '["Office"]' "$(jq -c '[.[] | select(.default) | .name]' <<<"$BODY")"

# A non-administrator sees only the dashboards shared with a group of theirs.
req POST /v1/users/user '{"id":"bob","password":"bobpw12","groups":["ops"]}'
check "user created" 201 "$STATUS"
TOKEN=""
req POST /users/signin '{"id":"bob","password":"bobpw12"}'
TOKEN=$(jq -r .token <<<"$BODY")
req GET /v1/dashboards
check "non-administrator sees only shared dashboards" '["Plant 2"]' "$(jq -c '[.[].name]' <<<"$BODY")"
req GET /v1/groups
check "groups in use" '["admins","ops"]' "$(jq -c 'sort' <<<"$BODY")"

TOKEN=$admin
req DELETE "/v1/dashboard/$office"
check "deleted" 200 "$STATUS"
req GET "/v1/dashboard/$office"
check "gone after delete" 400 "$STATUS"
req GET /v1/dashboards
check "remaining" '["Plant 2","Grid Dashboard"]' "$(jq -c '[.[].name]' <<<"$BODY")"

kill -TERM %1; wait
e2e_done
