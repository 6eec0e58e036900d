#!/usr/bin/env bash
# What the collector routes answer when a collector cannot do its work, through the running server: every
# listening collector type on a port that another process really holds; configurations that must be taken.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"
for tool in curl jq; do command -v $tool >/dev/null || { echo "$tool is missing"; exit 1; }; done

e2e_app colerr
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"

./vaxo -noshell > run.log 2>&1 &
SERVER=$!
if ! wait_for "curl -sf $base/onboarding" "$START_WAIT"; then fail "server did not start: $(cat run.log)"; e2e_done; exit; fi
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")

# A port held by another process: each listening type answers the same fixed text when added enabled, and
# again when it is enabled later.
TAKEN=$(test_port)
hold_port "$TAKEN" || fail "could not hold port $TAKEN"
declare -A listeners=(
  [tcpserver]='{"type":2,"config":{"controller":{"options":{"addr":"127.0.0.1","port":"P"}}}}'
  [http]='{"type":4,"config":{"controller":{"options":{"addr":"127.0.0.1","port":"P"}}}}'
  [tcpcsv]='{"type":6,"config":{"controller":{"options":{"addr":"127.0.0.1","port":"P","readTimeout":5,"decoderType":2,"specString":"n:a;ty:number"}}}}'
  [sensecap]='{"type":10,"config":{"controller":{"options":{"addr":"127.0.0.1","port":"P"}}}}'
)
for name in "${!listeners[@]}"; do
  body=$(jq -c --arg n "$name" --arg p "$TAKEN" '.name = $n | .isEnable = true | .config.controller.options.port = $p' \
    <<<"${listeners[$name]}")
  req POST /v1/datacollector "$body"
  check "$name added on a taken port" '500 "Error starting datacollector - Port already in use"' "$STATUS $BODY"
  id=$(api /v1/datacollectors -H "Authorization: Bearer $TOKEN" | jq -r --arg n "$name" '.[] | select(.name == $n) | .id')
  req POST "/v1/datacollector/enable/$id"
  check "$name enabled on a taken port" '500 "Error starting datacollector - Port already in use"' "$STATUS $BODY"
done

# A serial collector that learns its columns from a header line needs no column list: leaving the member
# out is the same as null or [].
n=0
for spec in '' ',"specString":null' ',"specString":[]'; do
  n=$((n + 1))
  req POST /v1/datacollector '{"name":"learn'$n'","type":12,"isEnable":false,"config":{"controller":{"options":{"port":"/dev/null",
    "decoderType":3,"isSpecDynamic":true,"isHeaderTag":true,"headerTag":"#H","isServerTime":true'"$spec"'}}}}'
  [ "$STATUS" = 200 ] && ok "serial header learning, specString ${spec:-absent}" ||
    fail "serial header learning, specString ${spec:-absent}: $STATUS $BODY"
done

# Validation gives the verdict adding gives, and a refusal names the field.
empty='{"controller":{"options":{}}}'
for route in /v1/datacollector/config/validate/any /v1/datacollector; do
  req POST "$route" "$(jq -c -n --arg c "$empty" '{name:"mq",type:13,isEnable:false,config:$c}')"
  check "MQTT client without subscriptions at $route" \
    '500 "Invalid configuration provided - Subscriptions must be of type: array"' "$STATUS $BODY"
done
good='{"controller":{"options":{"serverAddress":"127.0.0.1","serverPort":1883,"protocol":"tcp","subscriptions":[]}}}'
for route in /v1/datacollector/config/validate/any /v1/datacollector; do
  req POST "$route" "$(jq -c -n --arg c "$good" '{name:"mq",type:13,isEnable:false,config:$c}')"
  check "MQTT client with a list of subscriptions at $route" 200 "$STATUS"
done

stop_vaxo "$SERVER"
check "clean stop" 0 "$?"
e2e_done
