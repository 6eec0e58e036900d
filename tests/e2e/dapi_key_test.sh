#!/usr/bin/env bash
# The HTTP data listener's key as devices use it: set through the API on the default listener that the
# configuration file places, it holds across restarts; a JSON body posted with the key is published; and
# the key a device sends is never stored as a reading, with or without a key on the listener.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

e2e_app dapikey
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"
data="http://127.0.0.1:$DAPI_PORT"
KEY="k3y-e2e"
# post PATH [BODY]: a device's post to the data listener (no token); "STATUS BODY" on stdout.
post() {
  curl -s -m 10 -w ' %{http_code}' -X POST "$data$1" -H 'Content-Type: application/json' --data "${2:-}" |
    sed -E 's/^(.*) ([0-9]+)$/\2 \1/'
}
latest() { api "/v1/dashboard/data/$1/$2" | jq -c .Val; }
# The metric names the cache lists, one a line.
metrics() { api /v1/datacache/metrics | jq -r '.[]'; }
start() {
  ./vaxo -noshell >> run.log 2>&1 &
  PID=$!
  wait_for "curl -sf $base/onboarding" 30 || { fail "server did not start: $(tail -5 run.log)"; e2e_done; exit; }
  wait_for "curl -s -o /dev/null $data/v1/data/tr" 20 || fail "no data listener: $(tail -5 run.log)"
}

start
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")
listener=$(api '/v1/datacollectors?types=4' | jq -r '.[0].id')
set_key() {
  req PUT "/v1/datacollector/$listener" "{\"name\":\"DefaultHTTPListener\",\"type\":4,\"isEnable\":true,\"config\":{\"controller\":{\"options\":{\"addr\":\"127.0.0.1\",\"port\":\"$DAPI_PORT\",\"key\":\"$1\"}}}}"
  check "key set to [$1]" 200 "$STATUS"
  # A listener takes a changed configuration when it starts again.
  req POST "/v1/datacollector/disable/$listener"
  req POST "/v1/datacollector/enable/$listener"
  check "listener started again" 200 "$STATUS"
}
set_key "$KEY"
if wait_for '[ "$(post /v1/data/for/dev1 "{\"t\":1}" | cut -d" " -f1)" = 403 ]' 20; then ok "a post without the key is refused"; else
  fail "post without key: $(post /v1/data/for/dev1 '{"t":1}')"; fi

# A JSON body with the key in the query is read and published, as without a key.
check "body with the key accepted" '200 "Data sent successfully"' "$(post "/v1/data/for/dev1?key=$KEY" '{"temp":21.5}')"
if wait_for '[ "$(latest dev1 temp)" = 21.5 ]' 10; then ok "the body was published"; else fail "temp: [$(latest dev1 temp)]"; fi
check "query readings with the key accepted" '200 "Data sent successfully"' "$(post "/v1/data/for/dev1?key=$KEY&hum=40")"
if wait_for '[ "$(latest dev1 hum)" = 40 ]' 10; then ok "the query was published"; else fail "hum: [$(latest dev1 hum)]"; fi

# A restart re-makes the default listener from the configuration file, which names its address and port:
# the key stays.
stop_vaxo "$PID"
check "stopped" 0 $?
start
req POST /users/signin '{"id":"root","password":"rootpw1"}'
TOKEN=$(jq -r .token <<<"$BODY")
listener=$(api '/v1/datacollectors?types=4' | jq -r '.[0].id')
check "after a restart a post without the key is still refused" 403 "$(post /v1/data/for/dev1 '{"t":1}' | cut -d' ' -f1)"
check "and one with the key accepted" 200 "$(post "/v1/data/for/dev1?key=$KEY&hum=41" | cut -d' ' -f1)"
if wait_for '[ "$(latest dev1 hum)" = 41 ]' 10; then ok "published after the restart"; else fail "hum: [$(latest dev1 hum)]"; fi

# Without a key on the listener, a device that still sends one has it dropped, never stored.
set_key ""
if wait_for '[ "$(post /v1/data/for/dev2?key=$KEY\&hum=7 | cut -d" " -f1)" = 200 ]' 20; then ok "open listener takes the post"; else
  fail "open listener: $(post "/v1/data/for/dev2?key=$KEY&hum=7")"; fi
check "a key alone in the query: the body is the payload" 200 "$(post "/v1/data/for/dev2?key=$KEY" '{"temp":3}' | cut -d' ' -f1)"
if wait_for '[ "$(latest dev2 temp)" = 3 ]' 10; then ok "body published"; else fail "temp: [$(latest dev2 temp)]"; fi
all=$(metrics | paste -sd' ')
contains "the readings are listed" "hum temp" "$all"
if metrics | grep -qx key; then fail "a key was stored as a reading: $all"; else ok "no key among the readings"; fi
if grep -rqs --exclude=trvaxo.dat --exclude=vaxo "$KEY" .; then fail "the key is in a file: $(grep -rls --exclude=trvaxo.dat --exclude=vaxo "$KEY" .)"; else
  ok "the key is in no log or data file"; fi

stop_vaxo "$PID"
e2e_done
