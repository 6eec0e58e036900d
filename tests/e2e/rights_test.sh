#!/usr/bin/env bash
# Rights: a signed-in user who is not an administrator ("bob") is refused, with 403 and nothing done,
# on every route that changes the server itself, runs programs or wipes what others rely on (the
# server's own route table marks them "admin"), while the administrator passes and bob keeps what users
# do: reading, his own profile, dashboards, his own rules. A rule runs its actions on its author's
# behalf: bob's rule never runs the administrator's plug-in. The documentation's table of who may do
# what is the server's.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

e2e_app rights
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"
routes="$APP/routes.txt"

# A plug-in that leaves a mark named by its options.
mkdir -p plugins
marks="$APP/marks"
mkdir -p "$marks"
printf '#!/bin/sh\ntouch "%s/$1"\n' "$marks" > plugins/mark.sh
chmod 0755 plugins/mark.sh

VAXO_ROUTES_FILE=$routes ./vaxo -noshell > run.log 2>&1 &
pid=$!
if wait_alive "$START_WAIT"; then ok "started"; else fail "did not start: $(tail -5 run.log)"; e2e_done; exit 1; fi

req POST /onboarding '{"adminCredentials":{"id":"root","password":"root-password-1"}}'
ROOT=$(jq -r .payload.token <<<"$BODY")
TOKEN=$ROOT
req POST /v1/users/user '{"id":"bob","password":"bob-password-1","role":0}'
check "bob created" 201 "$STATUS"
TOKEN=""
req POST /users/signin '{"id":"bob","password":"bob-password-1"}'
BOB=$(jq -r .token <<<"$BODY")
check "bob signs in" 200 "$STATUS"

admin_routes=$(grep -c ' admin$' "$routes")
for r in "POST /v1/shutdown" "POST /v1/webm/restart" "PUT /v1/config/notification" "POST /v1/datacollector" \
         "POST /v1/datacollector/command/validate/start" "POST /v1/rules/action" "POST /v1/profile"; do
  contains "$r is an administrator's route" "$r admin" "$(cat "$routes")"
done
for r in "POST /v1/rlog/westore/clear" "POST /v1/rlog/westore/diagstats/clear" "DELETE /v1/rlog/westore/:id" \
         "DELETE /v1/datacache/data" "POST /v1/memorylogger/signature/:id/counters/clear" \
         "GET /v1/memorylogger/signature/:id/buffer/clear" "POST /v1/rules/trigger/:trigger/action/:action" \
         "DELETE /v1/rules/trigger/:trigger/action/:action"; do
  contains "$r is an administrator's route" "$r admin" "$(cat "$routes")"
done
for r in "GET /v1/config/notification" "POST /v1/dashboard" "POST /v1/rules/trigger" "PUT /v1/users/update" \
         "DELETE /v1/datacache/data/target/:id/metric/:mname" "GET /v1/rlog/westore"; do
  contains "$r stays a user's route" "$r token" "$(cat "$routes")"
done

# The documentation's table lists every open and every administrator's route, and nothing else.
repo=$(cd "$(dirname "$0")/../.." && pwd)
doc=$(grep -l '<!-- who may do what -->' "$repo"/README.md "$repo"/docs/*.md 2>/dev/null | head -1)
if [[ -z "$doc" ]]; then
  fail "no documentation page holds the table of who may do what"
else
  documented=$(sed -n '/<!-- who may do what -->/,/<!-- end of who may do what -->/p' "$doc" |
    awk -F'|' '/^\| *[A-Z*]+ *\| *`?\// { gsub(/[ `]/, "", $2); gsub(/[ `]/, "", $3); gsub(/^ +| +$/, "", $4); print $2 " " $3 " " $4 }' | sort)
  served=$(awk '$3 != "token" { print $1 " " $2 " " ($3 == "open" ? "anyone" : "administrator") }' "$routes" | sort)
  check "the table of who may do what ($(basename "$doc")) is the server's" "$served" "$documented"
fi

TOKEN=$ROOT
req GET /v1/config/notification
notif_before=$BODY

# What bob did before: stop the server, switch it to HTTPS, change the notification settings, add a
# collector, run a plug-in.
TOKEN=$BOB
for r in "POST /v1/shutdown" "POST /v1/webm/restart?secure=true" "PUT /v1/config/notification" \
         "POST /v1/datacollector" "POST /v1/datacollector/command/validate/start"; do
  set -- $r
  req "$1" "$2" '{"name":"x","type":8,"cmd":"/bin/true"}'
  check "bob: $r" '403 {"message":"Access denied"}' "$STATUS $BODY"
done

# Every administrator's route refuses bob before its handler runs: the shutdown among them leaves the
# server running, the settings route leaves the settings as they were.
swept=$(python3 - "$WEB_PORT" "$routes" "$BOB" <<'PY'
import http.client, re, sys
port, routes, token = sys.argv[1:4]
conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=30)
swept = 0
for line in open(routes):
    method, pattern, access = line.split()
    if access != "admin":
        continue
    path = re.sub(r"/\*$", "/x1", re.sub(r"/:[^/]+", "/x1", pattern))
    conn.request(method, path + "?secure=false", body='{"id":"x"}',
                 headers={"Content-Type": "application/json", "Authorization": "Bearer " + token})
    resp = conn.getresponse()
    text = resp.read().decode(errors="replace")
    if (resp.status, text) != (403, '{"message":"Access denied"}'):
        print(f"{method} {pattern}: {resp.status} {text[:200]}", file=sys.stderr)
    else:
        swept += 1
print(swept)
PY
)
check "bob is refused on every administrator's route" "$admin_routes" "$swept"
if ((admin_routes >= 40)); then ok "$admin_routes administrator's routes"; else fail "only $admin_routes administrator's routes"; fi
check "the server still runs" 200 "$(curl -s -o /dev/null -w '%{http_code}' "$base/isalive")"
req GET /v1/config/notification
check "notification settings unchanged" "$notif_before" "$BODY"

# /resources: bob reads what users need, not the configuration, the route table or the logs; the
# administrator reads them all. The database's rollback journal is there only while a write runs: it is
# refused by its name, whether it is there or not.
echo "a,b" > report.csv
for f in trvaxo.toml routes.txt run.log report.csv; do
  want=403
  [[ $f == report.csv ]] && want=200
  check "bob: /resources/$f" "$want" "$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $BOB" "$base/resources/$f")"
  check "root: /resources/$f" 200 "$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $ROOT" "$base/resources/$f")"
done
check "bob: /resources/trvaxo.dat-journal" 403 "$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $BOB" "$base/resources/trvaxo.dat-journal")"

# Rules run their actions on their author's behalf. Carol, an administrator, makes a rule that root gives
# a plug-in action; bob makes one too, which takes none; carol's rule fires while she is an
# administrator and no more once she is not.
TOKEN=$ROOT
req POST /v1/users/user '{"id":"carol","password":"carol-password-1","role":1}'
check "carol created" 201 "$STATUS"
TOKEN=""
req POST /users/signin '{"id":"carol","password":"carol-password-1"}'
CAROL=$(jq -r .token <<<"$BODY")
rule() {  # NAME CONDITION: a rule of the caller's; its id in RULE
  req POST /v1/rules/trigger "{\"name\":\"$1\",\"condition\":\"$2\",\"is_en\":true,\"isConditionValid\":true}"
  RULE=$(jq -r . <<<"$BODY")
}
plugin() {  # NAME MARK: a plug-in action that leaves the mark; its id in ACTION
  req POST /v1/rules/action "{\"name\":\"$1\",\"kind\":6,\"options\":$(jq -c -n --arg o "{\"executable\":\"mark.sh\",\"options\":\"$2\",\"timeout\":10}" '$o'),\"is_next\":false,\"next_id\":\"\"}"
  ACTION=$(jq -r . <<<"$BODY")
}
TOKEN=$BOB
rule bobsRule "[/bobdev/x] > 1"
check "bob makes a rule" 200 "$STATUS"
bobs=$RULE
TOKEN=$CAROL
rule carolsRule "[/caroldev/x] > 1"
carols=$RULE
TOKEN=$ROOT
rule rootsRule "[/rootdev/x] > 1"
roots=$RULE
plugin forBob bob
for_bob=$ACTION
plugin forCarol carol
for_carol=$ACTION
plugin forRoot root
for_root=$ACTION
check "root's plug-in actions" 200 "$STATUS"

TOKEN=$BOB
req POST "/v1/rules/trigger/$bobs/action/$for_bob"
check "bob cannot attach an action to his rule" '403 {"message":"Access denied"}' "$STATUS $BODY"
TOKEN=$ROOT
req POST "/v1/rules/trigger/$bobs/action/$for_bob"
check "nor can root attach one to bob's rule" '403 "Access denied"' "$STATUS $BODY"
req POST "/v1/rules/trigger/$carols/action/$for_carol"
check "root attaches a plug-in to carol's rule" 200 "$STATUS"
req POST "/v1/rules/trigger/$roots/action/$for_root"
check "root attaches a plug-in to his own rule" 200 "$STATUS"

TOKEN=$BOB
for r in "PUT /v1/rules/trigger/$roots" "POST /v1/rules/trigger/$roots/disable" "DELETE /v1/rules/trigger/$roots" \
         "DELETE /v1/rules/trigger/$carols/action/$for_carol"; do
  set -- $r
  req "$1" "$2" '{"name":"bobs now","condition":"[/bobdev/x] > 1"}'
  check "bob: $r" 403 "$STATUS"
done
req POST "/v1/rules/trigger/$bobs/disable"
check "bob disables his own rule" 200 "$STATUS"
req POST "/v1/rules/trigger/$bobs/enable"
check "bob enables his own rule" 200 "$STATUS"

# Readings need no token: anyone may make the rules fire.
post() { curl -s -o /dev/null -w '%{http_code}' -X POST "$base/v1/data" -H 'Content-Type: application/json' --data "$1"; }
post '{"dataFormat":"datapoint","data":[{"metric":"/caroldev/x","value":5}]}' > /dev/null
if wait_for "[ -e '$marks/carol' ]" 20; then ok "carol's rule runs the plug-in"; else fail "carol's rule did not run the plug-in: $(tail -5 run.log)"; fi
rm -f "$marks/carol"
TOKEN=$ROOT
req PUT /v1/users/update '{"id":"carol","role":2}'
check "carol is no administrator any more" 200 "$STATUS"
post '{"dataFormat":"datapoint","data":[{"metric":"/bobdev/x","value":5}]}' > /dev/null
post '{"dataFormat":"datapoint","data":[{"metric":"/caroldev/x","value":6}]}' > /dev/null
post '{"dataFormat":"datapoint","data":[{"metric":"/rootdev/x","value":5}]}' > /dev/null
# The rules engine takes readings in order: once root's rule has run, bob's and carol's were judged.
if wait_for "[ -e '$marks/root' ]" 20; then ok "root's rule runs the plug-in"; else fail "root's rule did not run the plug-in: $(tail -5 run.log)"; fi
check "neither bob's nor carol's rule ran a plug-in" "root" "$(ls "$marks")"

# What bob keeps.
TOKEN=$BOB
req GET /v1/config/notification
check "bob reads the notification settings" 200 "$STATUS"
req PUT /v1/users/update '{"id":"bob","fname":"Bob"}'
check "bob updates his own profile" '200 "User updated successfully"' "$STATUS $BODY"
req POST /v1/dashboard '{"name":"bob board"}'
if [[ "$STATUS" == 2* ]]; then ok "bob adds a dashboard"; else fail "bob's dashboard: $STATUS $BODY"; fi

# The administrator passes the same check (the restart without its parameter fails in its handler).
TOKEN=$ROOT
req POST /v1/webm/restart
check "the administrator reaches the restart handler" '500 {"message":"Internal Server Error"}' "$STATUS $BODY"
req POST /v1/datacollector/command/plugins '{}'
check "the administrator lists plug-ins" 200 "$STATUS"
req POST /v1/shutdown
wait $pid
check "the administrator's shutdown ends the server with status 1" 1 $?

e2e_done
