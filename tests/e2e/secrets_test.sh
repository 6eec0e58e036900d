#!/usr/bin/env bash
# Secrets as clients see them: the built-in broker's password, the MQTT client collector's password, the
# data listener's and the SenseCAP collector's keys and a Telegram bot token are shown masked to every caller; settings sent back as
# shown keep the stored secrets (the broker still takes the password, the listener still asks for its key,
# the bot is still asked with its token); no log or data file holds one; and the files that hold secrets
# are for the administrator only.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"
here=$(cd "$(dirname "$0")" && pwd)

e2e_app secrets
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"
data="http://127.0.0.1:$DAPI_PORT"
MQ_PORT=$(test_port)
BROKER_PW="brokerPw-e2e"
CLIENT_PW="clientPw-e2e"
KEY="listenerKey-e2e"
SENSECAP_KEY="sensecapKey-e2e"
BOT="123456:botToken-e2e"
MASK='********'

/usr/bin/python3 "$here/fake_telegram.py" --log "$APP/bot.jsonl" --token "$BOT" > bot.out 2>bot.log &
wait_for "[ -s bot.out ]" 20 || { fail "fake Bot API did not start: $(cat bot.log)"; e2e_done; exit; }
cat >> trvaxo.toml <<TOML
[Notifications]
telegram_api_url = "http://127.0.0.1:$(head -1 bot.out)"
TOML

./vaxo -noshell > run.log 2>&1 &
PID=$!
wait_for "curl -sf $base/onboarding" 30 || { fail "server did not start: $(tail -5 run.log)"; e2e_done; exit; }
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")
admin=$TOKEN
req POST /v1/users/user '{"id":"bob","password":"bobpw12","role":2}'
check "user bob created" 201 "$STATUS"
TOKEN="" req POST /users/signin '{"id":"bob","password":"bobpw12"}'
bob=$(jq -r .token <<<"$BODY")

# The secrets, each set through the API.
broker_options() {
  echo "{\"name\":\"broker\",\"type\":8,\"isEnable\":true,\"config\":{\"controller\":{\"options\":{\"isHost\":true,\"host\":\"127.0.0.1\",\"port\":\"$MQ_PORT\",\"username\":\"u\",\"password\":\"$1\",\"workerNum\":2}}}}"
}
req POST /v1/datacollector "$(broker_options "$BROKER_PW")"
check "broker added" 200 "$STATUS"
broker=$(jq -r . <<<"$BODY")
req POST /v1/datacollector "{\"name\":\"upstream\",\"type\":13,\"isEnable\":false,\"config\":{\"controller\":{\"options\":{\"name\":\"upstream\",\"protocol\":\"tcp\",\"serverAddress\":\"127.0.0.1\",\"serverPort\":$MQ_PORT,\"clientID\":\"up-id\",\"userName\":\"u\",\"password\":\"$CLIENT_PW\",\"subscriptions\":[]}}}}"
check "MQTT client collector added" 200 "$STATUS"
client=$(jq -r . <<<"$BODY")
listener=$(api '/v1/datacollectors?types=4' | jq -r '.[0].id')
listener_options() {
  echo "{\"name\":\"DefaultHTTPListener\",\"type\":4,\"isEnable\":true,\"config\":{\"controller\":{\"options\":{\"addr\":\"127.0.0.1\",\"port\":\"$DAPI_PORT\",\"key\":\"$1\"}}}}"
}
req PUT "/v1/datacollector/$listener" "$(listener_options "$KEY")"
check "listener key set" 200 "$STATUS"
req POST /v1/datacollector "{\"name\":\"seeed\",\"type\":10,\"isEnable\":false,\"config\":{\"controller\":{\"options\":{\"addr\":\"127.0.0.1\",\"port\":\"$(test_port)\",\"key\":\"$SENSECAP_KEY\"}}}}"
check "SenseCAP collector added" 200 "$STATUS"
sensecap=$(jq -r . <<<"$BODY")
req POST /v1/rules/action "{\"name\":\"tellOps\",\"kind\":8,\"options\":$(jq -c -n --arg o "{\"token\":\"$BOT\",\"chatIDs\":\"42\"}" '$o'),\"is_next\":false,\"next_id\":\"\"}"
check "Telegram action added" 200 "$STATUS"
action=$(jq -r . <<<"$BODY")

# Every answer that shows them, to the administrator and to bob (who may be refused some): never the
# secret.
for who in admin bob; do
  TOKEN=${!who}
  shown=""
  for path in /v1/datacollectors "/v1/datacollector/$broker" "/v1/datacollector/$client" "/v1/datacollector/$listener" \
    "/v1/datacollector/$sensecap" /v1/rules/action "/v1/rules/action/$action"; do
    req GET "$path"
    [ "$who" = admin ] && check "$who: GET $path" 200 "$STATUS"
    shown+="$BODY"
  done
  leaked=""
  for s in "$BROKER_PW" "$CLIENT_PW" "$KEY" "$SENSECAP_KEY" "$BOT"; do [[ "$shown" == *"$s"* ]] && leaked+=" $s"; done
  check "$who sees no secret" "" "$leaked"
done
TOKEN=$admin
req GET "/v1/datacollector/$broker"
check "broker password shown masked" "\"$MASK\"" "$(jq -c .controller.options.password <<<"$BODY")"
req GET "/v1/datacollector/$client"
check "client password shown masked" "\"$MASK\"" "$(jq -c .controller.options.password <<<"$BODY")"
req GET "/v1/datacollector/$listener"
check "listener key shown masked" "\"$MASK\"" "$(jq -c .controller.options.key <<<"$BODY")"
req GET "/v1/datacollector/$sensecap"
check "SenseCAP key shown masked" "\"$MASK\"" "$(jq -c .controller.options.key <<<"$BODY")"
req GET "/v1/rules/action/$action"
check "bot token shown masked" "\"$MASK\"" "$(jq -r .options <<<"$BODY" | jq -c .token)"

# Sent back as shown: the stored secrets stay in force.
req PUT "/v1/datacollector/$broker" "$(broker_options "$MASK")"
check "broker updated with the mask" 200 "$STATUS"
req POST "/v1/datacollector/disable/$broker"
req POST "/v1/datacollector/enable/$broker"
pub() { timeout 10 mosquitto_pub -h 127.0.0.1 -p "$MQ_PORT" -i "pub$BASHPID" -t t/x -m 1 "$@" 2>&1; }
if wait_for "pub -u u -P '$BROKER_PW'" 20; then ok "the broker still takes the stored password"; else fail "broker: $(pub -u u -P "$BROKER_PW")"; fi
if pub -u u -P "$MASK" >/dev/null; then fail "the broker took the mask as the password"; else ok "the mask is no password"; fi

req PUT "/v1/datacollector/$listener" "$(listener_options "$MASK")"
check "listener updated with the mask" 200 "$STATUS"
req POST "/v1/datacollector/disable/$listener"
req POST "/v1/datacollector/enable/$listener"
post() { curl -s -m 10 -o /dev/null -w '%{http_code}' -X POST "$data$1" -H 'Content-Type: application/json' --data '{"t":1}'; }
if wait_for '[ "$(post /v1/data/for/dev)" = 403 ]' 20; then ok "the listener still asks for its key"; else fail "without key: $(post /v1/data/for/dev)"; fi
check "the stored key is taken" 200 "$(post "/v1/data/for/dev?key=$KEY")"
check "the mask is no key" 403 "$(post "/v1/data/for/dev?key=$MASK")"

req PUT "/v1/rules/action/$action" "{\"name\":\"tellOps\",\"kind\":8,\"options\":$(jq -c -n --arg o "{\"token\":\"$MASK\",\"chatIDs\":\"42\"}" '$o'),\"is_next\":false,\"next_id\":\"\"}"
check "action updated with the mask" 200 "$STATUS"
check "the bot is asked with the stored token" "$BOT" "$(tail -1 bot.jsonl | jq -r .token)"

# Files: no log or data file holds a secret (the database does, and is for the administrator only).
stop_vaxo "$PID"
check "stopped" 0 $?
found=""
for s in "$BROKER_PW" "$CLIENT_PW" "$KEY" "$BOT"; do
  f=$(grep -rlsF --exclude=trvaxo.dat --exclude=vaxo --exclude=bot.jsonl --exclude=trvaxo.toml "$s" .) && found+=" $s in $f"
done
check "no secret in a log or data file" "" "$found"

e2e_done
