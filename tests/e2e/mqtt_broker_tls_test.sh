#!/usr/bin/env bash
# The built-in MQTT broker's secure and WebSocket listeners and its place in the data path: a test CA
# and a server certificate uploaded over REST, the broker on TCP, TLS, WS and WSS with a user and
# password; live data of a POST /v1/data reaching mosquitto_sub over TLS and paho over ws:// and wss://;
# a mosquitto_pub publication becoming dashboard readings; a certificate name that names no file.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"
here=$(cd "$(dirname "$0")" && pwd)

e2e_app mqtttls
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"
TCP=$(test_port)
TLS=$(test_port)
WS=$(test_port)
WSS=$(test_port)

# A test CA and a server certificate for 127.0.0.1 signed by it.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=e2e-ca \
  -keyout ca.key -out ca.crt 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
  -keyout srv.key -out srv.csr 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' > san.ext
openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext \
  -out srv.crt 2>/dev/null

./vaxo -noshell > run.log 2>&1 &
if wait_for "curl -sf $base/onboarding" "$START_WAIT"; then ok "server answers"; else fail "server did not start: $(cat run.log)"; e2e_done; exit; fi
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")

options() {
  echo '{"name":"broker","type":8,"isEnable":'"$1"',"config":{"controller":{"options":{"isHost":true,"host":"127.0.0.1","port":"'$TCP'","isTls":true,"tlsHost":"127.0.0.1","tlsPort":"'$TLS'","isWS":true,"wsHost":"127.0.0.1","wsPort":"'$WS'","isWSTls":true,"wsTlsHost":"127.0.0.1","wsTlsPort":"'$WSS'","username":" u ","password":"pw","workerNum":2,"timeStampKey":"ts","tlsInfo":{"verify":false'"$2"'}}}}}'
}
req POST /v1/datacollector "$(options false '')"
check "broker added disabled" 200 "$STATUS"
id=$(jq -r . <<<"$BODY")
upload() {
  curl -s -H "Authorization: Bearer $TOKEN" -F "file=@$2;filename=$3" "$base/v1/datacollector/mqtt/$id/$1"
}
check "server certificate uploaded" '"Upload server certificate successful"' "$(upload servercert srv.crt server.crt)"
check "server key uploaded" '"Upload server key successful"' "$(upload serverkey srv.key server.key)"
check "root certificate uploaded" '"Upload certificate successful"' "$(upload rootcert ca.crt root.crt)"
folder="certificates/datacollectors/mqttBroker/$id"
check "uploads are owner-only" "600" "$(stat -c %a "$folder/server.key")"

req POST /v1/datacollector/enable/$id
check "enabled" '200 "Enabled data collector successfully"' "$STATUS $BODY"
req GET /v1/datacollector/$id
check "user name stored trimmed, default certificate names kept" "u server.crt server.key root.crt" \
  "$(jq -r '.controller.options | "\(.username) \(.tlsInfo.certFile) \(.tlsInfo.keyFile) \(.tlsInfo.caFile)"' <<<"$BODY")"

tls_sub() { timeout 20 mosquitto_sub -h 127.0.0.1 -p "$TLS" --cafile ca.crt -u u -P pw "$@"; }
if wait_for "tls_sub -t none -W 1 -i probe; [ \$? -eq 27 ]" 15; then ok "TLS listener answers"; else fail "no TLS: $(tail -5 run.log)"; fi

# 1000 readings in twenty POSTs of 50: every one reaches the TLS subscriber, which stays connected.
# The data cache gives each live event one second to be taken by the broker and then drops it, as it
# should: one POST of 1000 readings can outrun that on a machine loaded with sanitizer builds. Fifty at a
# time, each batch awaited, cannot.
# A retained probe on a second topic of the same subscription shows that the subscription is in place
# before the readings are posted (a loaded machine can take more than a second to get there).
timeout 20 mosquitto_pub -h 127.0.0.1 -p "$TLS" --cafile ca.crt -u u -P pw -q 1 -r -t probe/live -m here
timeout 200 mosquitto_sub -h 127.0.0.1 -p "$TLS" --cafile ca.crt -u u -P pw -i live -t 'tr/v1/data/#' -t probe/live -C 1002 -W 190 -v > live.out &
lpid=$!
wait_for "grep -q '^probe/live here' live.out" 20 || fail "the subscriber did not get the retained probe"
now=$(date +%s%3N)
python3 -c "
import json; t=$now-1000000
for b in range(20):
  with open('bulk%d.json' % b, 'w') as f:
    json.dump({'dataFormat':'datapoint','data':[{'metric':'/bulk/v','timestamp':t+i*1000,'value':i} for i in range(b*50, b*50+50)]}, f)"
codes=""
for batch in $(seq 0 19); do
  codes+=$(curl -s -o "$WORK/body" -w '%{http_code} ' -X POST "$base/v1/data" -H 'Content-Type: application/json' --data @bulk$batch.json)
  wait_for "[ \$(grep -c '^tr/v1/data/bulk ' live.out) -ge $(( batch * 50 + 50 )) ]" 20 || break
done
check "bulk writes accepted" "$(printf '200 %.0s' $(seq 20))" "$codes"
got=$(grep -c '^tr/v1/data/bulk ' live.out)
if [ "$got" -eq 1000 ]; then ok "all 1000 live readings over TLS"; else fail "live readings: $got"; fi
check "in the order written" "in order" "$(grep '^tr/v1/data/bulk ' live.out | sed -E 's/.*"v":([0-9]+).*/\1/' |
  awk '$1 != NR - 1 { print "reading " NR " is " $1; bad = 1; exit } END { if (!bad) print "in order" }')"
curl -s -X POST "$base/v1/data" -H 'Content-Type: application/json' --data '{"dataFormat":"datapoint","data":[{"metric":"/bulk/v","value":-1}]}' > /dev/null
wait $lpid
check "subscriber still connected for one more" 1001 "$(grep -c '^tr/v1/data/bulk ' live.out)"

out=$(timeout 10 mosquitto_pub -h 127.0.0.1 -p "$TLS" --cafile ca.crt -u u -P wrong -i bad -t x -m y 2>&1)
contains "wrong password refused" "bad user name or password" "$out"

# A publication becomes readings: nested keys flattened, its time from "ts", which is no metric.
timeout 10 mosquitto_pub -h 127.0.0.1 -p "$TCP" -u u -P pw -i mqpub -t dev/mq7 \
  -m '{"deviceID":"mq7","temp":21.5,"ts":"2024-05-01T12:00:00+0200","nested":{"a":[1,2]}}'
latest() { curl -s -H "Authorization: Bearer $TOKEN" "$base/v1/dashboard/data/mq7/$1"; }
if wait_for '[ "$(latest temp | jq -r .Val)" = 21.5 ]' 10; then ok "temp 21.5"; else fail "temp: $(latest temp)"; fi
contains "dated 2024-05-01" "2024-05-01" "$(latest temp)"
# Discovery files a dotted name under an alias with "_" (nested.a.1 -> nested_a_1), which the cache uses.
check "nested.a.1 is 2, cached under its alias" 2 "$(latest nested_a_1 | jq -r .Val)"
req GET /v1/device/mq7
check "device metrics: no ts" "deviceID nested.a.0 nested.a.1 temp" "$(jq -r '.metrics | keys | join(" ")' <<<"$BODY")"

# paho over ws:// and wss:// receives a posted reading.
for kind in ws wss; do
  port=$WS
  [ "$kind" = wss ] && port=$WSS
  /usr/bin/python3 "$here/mqtt_paho.py" "$kind" "$port" u pw "$APP/ca.crt" > "$kind.out" 2>&1 &
  ppid=$!
  wait_for "grep -q ready $kind.out" 10
  curl -s -X POST "$base/v1/data" -H 'Content-Type: application/json' \
    --data '{"dataFormat":"datapoint","data":[{"metric":"/web/'$kind'","value":5}]}' > /dev/null
  wait $ppid
  contains "paho over $kind receives live data" "tr/v1/data/web {" "$(cat "$kind.out")"
done

# A certificate name that names no file: enabling fails.
req POST /v1/datacollector/disable/$id
check "disabled" '200 "Disabled data collector successfully"' "$STATUS $BODY"
req PUT /v1/datacollector/$id "$(options false ',"certFile":"../../victim.crt"')"
check "updated" 200 "$STATUS"
check "the replaced certificate is deleted, the others kept" "no yes yes" \
  "$(for f in server.crt server.key root.crt; do [ -f "$folder/$f" ] && printf yes || printf no; printf ' '; done | xargs)"
echo keep > "$folder/../../victim.crt"
req PUT /v1/datacollector/$id "$(options false ',"certFile":"missing.crt"')"
check "updated again" 200 "$STATUS"
check "a stored ../ name deletes nothing outside the folder" keep "$(cat "$folder/../../victim.crt")"
req POST /v1/datacollector/enable/$id
check "enabling with a missing certificate" '500 "Error starting datacollectors - Invalid certificates"' "$STATUS $BODY"

kill -TERM %1; wait %1
e2e_done
