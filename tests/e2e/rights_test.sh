#!/usr/bin/env bash
# Rights: a signed-in user who is not an administrator ("bob") is refused, with 403 and nothing done,
# on every route that changes the server itself or runs programs (the server's own route table marks
# them "admin"), while the administrator passes and bob keeps what users do: reading, his own profile,
# dashboards.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

e2e_app rights
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"
routes="$APP/routes.txt"

VAXO_ROUTES_FILE=$routes ./vaxo -noshell > run.log 2>&1 &
pid=$!
if wait_alive 60; then ok "started"; else fail "did not start: $(tail -5 run.log)"; e2e_done; exit 1; fi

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
for r in "GET /v1/config/notification" "POST /v1/dashboard" "POST /v1/rules/trigger" "PUT /v1/users/update"; do
  contains "$r stays a user's route" "$r token" "$(cat "$routes")"
done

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
