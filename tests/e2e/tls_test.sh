#!/usr/bin/env bash
# The TLS listeners as a client on the network meets them: the web server's switch to HTTPS refused,
# not faked, when the uploaded pair cannot be loaded; upload names written into the TLS information as
# JSON strings; on the web server only forward-secret suites (openssl s_client offering RSA key exchange
# is refused, an ECDHE suite is agreed); on the MQTT broker's TLS listener, which devices connect to, the
# library's suites from TLS 1.2 on (RSA key exchange and CBC suites are agreed too, TLS 1.1 is refused).
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

e2e_app tls
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"
MQTTS=$(test_port)

# An RSA pair: with an RSA certificate, key exchange by RSA is possible at all.
openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.crt -days 1 -subj /CN=127.0.0.1 >/dev/null 2>&1

./vaxo -noshell > run.log 2>&1 &
if wait_alive "$START_WAIT"; then ok "started"; else fail "did not start: $(tail -5 run.log)"; e2e_done; exit 1; fi
req POST /onboarding '{"adminCredentials":{"id":"root","password":"root-pw-1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")

# An upload whose file name carries JSON of its own, as a form a client builds by hand.
forged='x", "isSSL":true, "certPath":"y.crt'
escaped=${forged//\"/\\\"}
printf -- '--B0\r\nContent-Disposition: form-data; name="file"; filename="%s"\r\n\r\nnot a certificate\r\n--B0--\r\n' \
  "$escaped" > forged.form
curl -s -o /dev/null -H "Authorization: Bearer $TOKEN" -H 'Content-Type: multipart/form-data; boundary=B0' \
  --data-binary @forged.form "$base/v1/webm/cert"
curl -s -o /dev/null -H "Authorization: Bearer $TOKEN" -F 'file=@rsa.key;filename=site.key' "$base/v1/webm/key"
req GET /v1/webm/sslinfo
check "upload names stay strings in the TLS information" "false|$forged|site.key" \
  "$(jq -r '"\(.isSSL)|\(.certPath)|\(.keyPath)"' <<<"$BODY" 2>&1)"

# That pair cannot be loaded: the switch to HTTPS is refused and plain HTTP goes on.
req POST "/v1/webm/restart?secure=true"
check "restart on an unloadable pair fails" '500 "Error while loading ssl certificates"' "$STATUS $BODY"
req GET /v1/webm/sslinfo
check "the TLS flag stays off" "false" "$(jq -r .isSSL <<<"$BODY")"
check "plain HTTP still answers" 200 "$(curl -s -o /dev/null -w '%{http_code}' "$base/isalive")"

# A loadable pair: the switch goes through.
curl -s -o /dev/null -H "Authorization: Bearer $TOKEN" -F 'file=@rsa.crt;filename=site.crt' "$base/v1/webm/cert"
req POST "/v1/webm/restart?secure=true"
check "restart on a good pair" '200 "Restart Management interface successful"' "$STATUS $BODY"
base="https://127.0.0.1:$WEB_PORT"
# The certificate is self-signed: every curl from here on takes it (curl reads .curlrc in CURL_HOME).
export CURL_HOME=$APP
echo insecure > "$APP/.curlrc"
if wait_for "curl -ksf $base/isalive" 30; then ok "serves HTTPS"; else fail "no HTTPS: $(tail -5 run.log)"; fi

# Which suites a listener agrees to: the suite's name, or "refused".
suite() {
  local port=$1
  shift
  local out
  out=$(timeout 10 openssl s_client -connect "127.0.0.1:$port" "$@" </dev/null 2>/dev/null)
  local name
  name=$(sed -n 's/^New, .*Cipher is \(.*\)$/\1/p' <<<"$out" | head -1)
  if [ -z "$name" ] || [ "$name" == "0000" ] || [ "$name" == "(NONE)" ]; then echo refused; else echo "$name"; fi
}
suites() {
  local port=$1 what=$2
  check "$what refuses AES128-SHA" refused "$(suite "$port" -tls1_2 -cipher AES128-SHA)"
  check "$what refuses AES256-GCM-SHA384" refused "$(suite "$port" -tls1_2 -cipher AES256-GCM-SHA384)"
  check "$what refuses TLS 1.1" refused "$(suite "$port" -tls1_1 -cipher 'ALL:@SECLEVEL=0')"
  check "$what agrees ECDHE-RSA-AES128-GCM-SHA256" ECDHE-RSA-AES128-GCM-SHA256 \
    "$(suite "$port" -tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256)"
  check "$what agrees TLS 1.3" TLS_AES_256_GCM_SHA384 "$(suite "$port" -tls1_3 -ciphersuites TLS_AES_256_GCM_SHA384)"
}
suites "$WEB_PORT" "web server"

# The MQTT broker's TLS listener with the same pair.
TCP=$(test_port)
req POST /v1/datacollector '{"name":"broker","type":8,"isEnable":false,"config":{"controller":{"options":{"isHost":true,"host":"127.0.0.1","port":"'$TCP'","isTls":true,"tlsHost":"127.0.0.1","tlsPort":"'$MQTTS'","workerNum":1,"tlsInfo":{"verify":false}}}}}'
id=$(jq -r . <<<"$BODY")
for f in servercert:rsa.crt:server.crt serverkey:rsa.key:server.key; do
  IFS=: read -r route file name <<<"$f"
  curl -s -o /dev/null -H "Authorization: Bearer $TOKEN" -F "file=@$file;filename=$name" \
    "$base/v1/datacollector/mqtt/$id/$route"
done
req POST "/v1/datacollector/enable/$id"
check "broker enabled" 200 "$STATUS"
if wait_for "[ \"\$(suite $MQTTS -tls1_3)\" != refused ]" 20; then ok "broker TLS listens"; else fail "no broker TLS: $(tail -5 run.log)"; fi
check "MQTT broker agrees AES128-SHA" AES128-SHA "$(suite "$MQTTS" -tls1_2 -cipher AES128-SHA)"
check "MQTT broker agrees ECDHE-RSA-AES128-SHA" ECDHE-RSA-AES128-SHA "$(suite "$MQTTS" -tls1_2 -cipher ECDHE-RSA-AES128-SHA)"
check "MQTT broker refuses TLS 1.1" refused "$(suite "$MQTTS" -tls1_1 -cipher 'ALL:@SECLEVEL=0')"
check "MQTT broker agrees TLS 1.3" TLS_AES_256_GCM_SHA384 "$(suite "$MQTTS" -tls1_3 -ciphersuites TLS_AES_256_GCM_SHA384)"

e2e_done
