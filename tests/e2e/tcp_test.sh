#!/usr/bin/env bash
# The TCP collectors through the running server: a TCP CSV collector (type 6) fed by socat clients, then
# over TLS with openssl s_client; a second collector on the taken port; a TCP server (type 2) with an
# on-connect and a periodic command, and what its peer sends in the data inspector; a TCP client (type 1)
# whose target is a socat listener.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"
for tool in socat openssl jq; do command -v $tool >/dev/null || { echo "$tool is missing"; exit 1; }; done

e2e_app tcp
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"

./vaxo -noshell > run.log 2>&1 &
SERVER=$!
if ! wait_for "curl -sf $base/onboarding" "$START_WAIT"; then fail "server did not start: $(cat run.log)"; e2e_done; exit; fi
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")
value() {  # value DEVICE METRIC: the live value as JSON
  curl -s -H "Authorization: Bearer $TOKEN" "$base/v1/dashboard/data/$1/$2" | jq -c .Val
}

# Type 6 on loopback.
P=$(test_port)
spec="n:temp;ty:number, n:hum;ty:number, n:TARGETID;ty:string"
req POST /v1/datacollector "{\"name\":\"csv\",\"type\":6,\"isEnable\":true,\"config\":{\"controller\":{\"options\":{\"addr\":\"127.0.0.1\",\"port\":\"$P\",\"readTimeout\":5,\"decoderType\":2,\"specString\":\"$spec\"}}}}"
check "type 6 added" 200 "$STATUS"
csv=$(jq -r . <<<"$BODY")
wait_for "printf '21.5,40,dev7\r\n' | socat - TCP:127.0.0.1:$P; [ \"\$(value dev7 temp)\" = 21.5 ]" 15 &&
  ok "a line reaches the live cache" || fail "no dev7 temp: $(value dev7 temp) $(tail -5 run.log)"
check "second column" 40 "$(value dev7 hum)"
wait_for "printf '22.5,41,\r\n' | socat - TCP:127.0.0.1:$P; [ \"\$(value 127_0_0_1 temp)\" = 22.5 ]" 15 &&
  ok "an empty TARGETID files the reading under the remote host" || fail "no reading for the remote host"

# A connected session is listed as a target.
coproc HOLD { socat - TCP:127.0.0.1:$P; }
if wait_for "curl -s -H 'Authorization: Bearer $TOKEN' $base/v1/datacollector/targets/$csv | jq -e 'map(fromjson? // .) | map(select(.state == 1)) | length >= 1'" 10; then
  ok "the targets route lists the connected session"
else
  fail "no connected session: $(curl -s -H "Authorization: Bearer $TOKEN" $base/v1/datacollector/targets/$csv)"
fi
kill "$HOLD_PID" 2>/dev/null; wait "$HOLD_PID" 2>/dev/null

# The taken port.
req POST /v1/datacollector "{\"name\":\"csv2\",\"type\":6,\"isEnable\":true,\"config\":{\"controller\":{\"options\":{\"addr\":\"127.0.0.1\",\"port\":\"$P\",\"readTimeout\":5,\"decoderType\":2,\"specString\":\"n:a;ty:number\"}}}}"
check "a second collector on a taken port" '500 "Error starting datacollector - Port already in use"' "$STATUS $BODY"
req GET /v1/datacollectors
contains "and it is listed disabled" '"csv2"' "$BODY"
check "csv2 disabled" false "$(jq -r '[.. | objects | select(.name? == "csv2")][0].isEnabled' <<<"$BODY")"

# TLS.
openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 1 -subj /CN=localhost >/dev/null 2>&1
T=$(test_port)
req POST /v1/datacollector "{\"name\":\"csvtls\",\"type\":6,\"isEnable\":true,\"config\":{\"controller\":{\"options\":{\"addr\":\"127.0.0.1\",\"port\":\"$T\",\"tls\":true,\"cert\":\"$APP/cert.pem\",\"key\":\"$APP/key.pem\",\"readTimeout\":5,\"decoderType\":2,\"specString\":\"$spec\"}}}}"
check "TLS collector added" 200 "$STATUS"
wait_for "(printf '23.5,42,devtls\n'; sleep 1) | timeout 5 openssl s_client -quiet -no_ign_eof -connect 127.0.0.1:$T >/dev/null 2>&1; [ \"\$(value devtls temp)\" = 23.5 ]" 20 &&
  ok "a line over TLS" || fail "no TLS reading: $(tail -5 run.log)"
printf 'GET / HTTP/1.0\r\n\r\n' | timeout 5 socat - TCP:127.0.0.1:$T >/dev/null 2>&1
wait_for "(printf '24.5,43,devtls\n'; sleep 1) | timeout 5 openssl s_client -quiet -no_ign_eof -connect 127.0.0.1:$T >/dev/null 2>&1; [ \"\$(value devtls temp)\" = 24.5 ]" 20 &&
  ok "a failed handshake closes only its own connection" || fail "TLS listener gone after a bad client"

# Type 2 with an on-connect and a periodic command.
S=$(test_port)
req POST /v1/datacollector "{\"name\":\"srv\",\"type\":2,\"isEnable\":true,\"config\":{\"controller\":{\"options\":{\"addr\":\"127.0.0.1\",\"port\":\"$S\",\"isPersistent\":true}}}}"
check "type 2 added" 200 "$STATUS"
srv=$(jq -r . <<<"$BODY")
req POST /v1/datacollector/command/$srv '{"name":"hello","type":1,"commandString":"HELLO\n","isEnabled":true}'
check "on-connect command" 200 "$STATUS"
req POST /v1/datacollector/command/$srv '{"name":"tick","type":3,"commandString":"TICK\n","duration":1,"unit":1,"isEnabled":false}'
tick=$(jq -r . <<<"$BODY")
req POST /v1/datacollector/command/$srv/$tick/enable
check "periodic command enabled" 200 "$STATUS"
req POST /v1/datainspector/start
(printf 'from-peer\n'; sleep 3.5) | timeout 10 socat - TCP:127.0.0.1:$S > peer.out 2>&1
check "the on-connect text first" HELLO "$(head -1 peer.out)"
n=$(grep -c TICK peer.out)
if [ "$n" -ge 2 ] && [ "$n" -le 5 ]; then ok "then the periodic text each second ($n)"; else fail "periodic texts: $(cat peer.out)"; fi
req GET /v1/datainspector/records
contains "the peer's bytes on a listen channel" "listen sid=" "$BODY"

# Type 1 whose target is a socat listener.
L=$(test_port)
socat -u TCP-LISTEN:$L,reuseaddr OPEN:client.out,creat,append 2>socat.err &
SOCAT=$!
wait_for "ss -ltn | grep -q :$L" 10
req POST /v1/datacollector "{\"name\":\"cli\",\"type\":1,\"isEnable\":true,\"config\":{\"controller\":{\"options\":{}}}}"
check "type 1 added" 200 "$STATUS"
cli=$(jq -r . <<<"$BODY")
req POST /v1/datacollector/command/$cli '{"name":"hi","type":1,"commandString":"HI-FROM-CLIENT\n","isEnabled":true}'
req POST /v1/datacollector/target/$cli "{\"isEn\":false,\"name\":\"dev\",\"options\":\"{\\\"addr\\\":\\\"127.0.0.1\\\",\\\"port\\\":\\\"$L\\\",\\\"isPersistent\\\":true}\"}"
check "target added" 200 "$STATUS"
tgt=$(jq -r . <<<"$BODY")
req POST /v1/datacollector/target/$cli/$tgt/enable
check "target enabled" 200 "$STATUS"
wait_for "grep -q HI-FROM-CLIENT client.out" 10 && ok "the client connects and sends its on-connect command" ||
  fail "nothing at the socat listener: $(cat client.out)"
kill "$SOCAT" 2>/dev/null

kill -TERM "$SERVER"; wait "$SERVER"
check "clean stop" 0 "$?"
e2e_done
