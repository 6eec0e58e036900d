#!/usr/bin/env bash
# The MQTT client collector (type 13) as users set it up: Debian's mosquitto with a password file and a
# TLS listener (a test CA made with openssl), collectors added and enabled over REST, publications made
# with mosquitto_pub, readings read back from the dashboard routes. Also the server's own broker as the
# peer, a wrong password and two subscriptions to one topic.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

if ! command -v mosquitto >/dev/null && [ ! -x /usr/sbin/mosquitto ]; then
  echo "mosquitto is not installed: skipped"
  exit 0
fi
MOSQUITTO=$(command -v mosquitto || echo /usr/sbin/mosquitto)

e2e_app mqttc
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"
PLAIN=$(test_port)
TLS=$(test_port)
OWN=$(test_port)

# The broker: a user "u" with the password "pw" on both listeners, the TLS one with a certificate for
# 127.0.0.1 signed by a CA of our own.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout ca.key -out root.crt 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > san.ext
openssl x509 -req -in server.csr -CA root.crt -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext \
  -out server.crt 2>/dev/null
touch pwfile && chmod 600 pwfile
mosquitto_passwd -b pwfile u pw
cat > mosquitto.conf <<CONF
per_listener_settings false
allow_anonymous false
password_file $APP/pwfile
persistence false
listener $PLAIN 127.0.0.1
listener $TLS 127.0.0.1
cafile $APP/root.crt
certfile $APP/server.crt
keyfile $APP/server.key
CONF
[ "$(id -u)" -eq 0 ] && echo "user root" >> mosquitto.conf
"$MOSQUITTO" -c mosquitto.conf > mosquitto.log 2>&1 &
if wait_for "(exec 3<>/dev/tcp/127.0.0.1/$TLS)" 10; then ok "mosquitto listens"; else
  fail "mosquitto did not start: $(cat mosquitto.log)"; e2e_done; exit; fi

./vaxo -noshell > run.log 2>&1 &
if wait_for "curl -sf $base/onboarding" "$START_WAIT"; then ok "server answers"; else fail "server did not start: $(cat run.log)"; e2e_done; exit; fi
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")

val() { curl -s -H "Authorization: Bearer $TOKEN" "$base/v1/dashboard/data/$1/$2" | jq -c .Val; }
# options NAME PORT PROTOCOL USER PASSWORD EXTRA SUBSCRIPTIONS: the collector request body.
collector() {
  printf '{"name":"%s","type":13,"isEnable":true,"config":{"controller":{"options":{"name":"%s","protocol":"%s",' "$1" "$1" "$3"
  printf '"serverAddress":"127.0.0.1","serverPort":%s,"clientID":"%s-id","cleanSession":true,"keepAlive":10,' "$2" "$1"
  printf '"connectionTimeout":5,"userName":"%s","password":"%s"%s,"subscriptions":%s}}}}' "$4" "$5" "$6" "$7"
}
by_topic='[{"topic":"site/+/telemetry","qoS":1,"payloadType":"json","deviceIDLocation":"topic","deviceIDTopicIndex":2}]'

# Plain TCP, user name with blanks around it.
req POST /v1/datacollector "$(collector plain "$PLAIN" tcp ' u ' pw '' "$by_topic")"
check "type 13 added" 200 "$STATUS"
plain=$(jq -r . <<<"$BODY")
req GET "/v1/datacollector/$plain"
check "stored disabled" false "$(jq -c .isEnabled <<<"$BODY")"
check "user name stored trimmed" '"u"' "$(jq -c .controller.options.userName <<<"$BODY")"
req POST "/v1/datacollector/enable/$plain"
check "enabled" 200 "$STATUS"
pub_plain() { timeout 10 mosquitto_pub -h 127.0.0.1 -p "$PLAIN" -u u -P pw -q 1 "$@"; }
if wait_for "pub_plain -t site/dev9/telemetry -m '{\"t\":21.5,\"meta\":{\"id\":\"x\"}}' && [ \"\$(val dev9 t)\" = 21.5 ]" 15; then
  ok "publication became dev9/t 21.5"
else
  fail "no dev9/t: $(val dev9 t) $(tail -5 run.log)"
fi
check "nested member flattened with _" '"x"' "$(val dev9 meta_id)"

# TLS with the CA uploaded, verification on, the device id by key.
by_key='[{"topic":"tls/in","qoS":0,"payloadType":"json","deviceIDKey":"dev.id"}]'
body=$(collector secure "$TLS" tcps u pw ',"verifyCertificate":true,"caCertificate":"root.crt"' "$by_key")
req POST /v1/datacollector "$body"
check "TLS collector added" 200 "$STATUS"
secure=$(jq -r . <<<"$BODY")
check "root certificate uploaded" '"Upload certificate successful"' \
  "$(curl -s -H "Authorization: Bearer $TOKEN" -F 'file=@root.crt;filename=root.crt' "$base/v1/datacollector/mqtt/$secure/rootcert")"
# Applied again now that the file is there.
req PUT "/v1/datacollector/$secure" "$body"
check "TLS collector updated" 200 "$STATUS"
req POST "/v1/datacollector/enable/$secure"
check "TLS collector enabled" 200 "$STATUS"
pub_tls() { timeout 10 mosquitto_pub -h 127.0.0.1 -p "$TLS" --cafile root.crt -u u -P pw "$@"; }
if wait_for "pub_tls -t tls/in -m '{\"dev\":{\"id\":\"tlsdev\"},\"v\":7}' && [ \"\$(val tlsdev v)\" = 7 ]" 15; then
  ok "publication over TLS arrived"
else
  fail "nothing over TLS: $(val tlsdev v) $(tail -5 run.log)"
fi

# A wrong password: enabling fails.
req POST /v1/datacollector "$(collector wrong "$PLAIN" tcp u nope '' "$by_topic")"
check "wrong-password collector added" 200 "$STATUS"
wrong=$(jq -r . <<<"$BODY")
req POST "/v1/datacollector/enable/$wrong"
check "enabling with a wrong password answers 500" 500 "$STATUS"
req GET "/v1/datacollector/$wrong"
check "and leaves it disabled" false "$(jq -c .isEnabled <<<"$BODY")"

# A broker address where nothing listens: the real library's failure is told apart by the refused
# connection.
CLOSED=$(test_port)
req POST /v1/datacollector "$(collector refused "$CLOSED" tcp u pw '' "$by_topic")"
check "collector of a closed port added" 200 "$STATUS"
refused=$(jq -r . <<<"$BODY")
req POST "/v1/datacollector/enable/$refused"
check "enabling it answers the refused connection" '500 "Error starting datacollectors - Connection refused"' "$STATUS $BODY"

# Two subscriptions to one topic.
dup='[{"topic":"a/b","qoS":0,"payloadType":"json"},{"topic":"a/b","qoS":1,"payloadType":"json"}]'
req POST /v1/datacollector "$(collector dup "$PLAIN" tcp u pw '' "$dup")"
check "duplicate subscriptions answer 500" 500 "$STATUS"
check "with the duplicate text" '"Invalid configuraiton provided - duplicate subscriptions"' "$BODY"

# The server's own broker as the peer.
req POST /v1/datacollector '{"name":"own-broker","type":8,"isEnable":true,"config":{"controller":{"options":{"isHost":true,"host":"127.0.0.1","port":"'$OWN'","workerNum":1}}}}'
check "own broker added" 200 "$STATUS"
if wait_for "(exec 3<>/dev/tcp/127.0.0.1/$OWN)" 10; then ok "own broker listens"; else fail "own broker not listening"; fi
# Collectors of the own broker that name no client id, beside id-less mosquitto_pub clients of the same
# host: one with a clean session (the broker gives it a registration of its own) and two with persistent
# sessions (each sends its collector's id). Nobody knocks anybody off.
own_collector() {
  printf '{"name":"%s","type":13,"isEnable":true,"config":{"controller":{"options":{"name":"%s","protocol":"tcp",' "$1" "$1"
  printf '"serverAddress":"127.0.0.1","serverPort":%s,"clientID":"","cleanSession":%s,"keepAlive":10,' "$OWN" "$2"
  printf '"autoReconnect":true,"reconnectInterval":1,"connectionTimeout":5,"subscriptions":[{"topic":"%s/+",' "$3"
  printf '"qoS":1,"payloadType":"json","deviceIDLocation":"Topic","deviceIDTopicIndex":2}]}}}}'
}
for spec in "ownclient true own" "kept1 false own1" "kept2 false own2"; do
  set -- $spec
  req POST /v1/datacollector "$(own_collector "$1" "$2" "$3")"
  cid=$(jq -r . <<<"$BODY")
  req POST "/v1/datacollector/enable/$cid"
  check "id-less collector $1 (clean session $2) enabled" 200 "$STATUS"
done
pub_own() { timeout 10 mosquitto_pub -h 127.0.0.1 -p "$OWN" -q 1 "$@"; }
for round in 1 2 3; do
  for t in own own1 own2; do
    if wait_for "pub_own -t $t/dev$t -m '{\"w\":$round}' && [ \"\$(val dev$t w)\" = $round ]" 15; then
      ok "round $round: $t/dev$t became dev$t/w"
    else
      fail "round $round: no dev$t/w $round: $(val dev$t w) $(tail -5 run.log)"
    fi
  done
done
events=$(curl -s "$base/log/trvaxo"; curl -s -H "Authorization: Bearer $TOKEN" "$base/v1/rlog/westore")
if [[ "$events" == *"lost connection"* ]]; then fail "a collector was knocked off: $(grep -o 'MQTT Client [a-z0-9]* lost connection' <<<"$events" | sort | uniq -c)"; else
  ok "no collector lost its connection"; fi

# A broker that takes the session and then goes silent: with a keep-alive of 20 s the first ping goes
# after 20 quiet seconds and the connection is given up 5 s after it (the library alone would wait 20
# more, past the limit of this check).
SILENT=$(test_port)
/usr/bin/python3 - "$SILENT" > silent.out 2>&1 <<'PY' &
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
print("listening", flush=True)
c, _ = s.accept()
c.recv(4096)                        # CONNECT
c.sendall(b"\x20\x02\x00\x00")     # CONNACK: accepted
data = c.recv(4096)                 # SUBSCRIBE: granted, then nothing more is answered
if data and data[0] >> 4 == 8:
    c.sendall(bytes([0x90, 3]) + data[2:4] + b"\x00")
while c.recv(4096):
    pass
print("closed", flush=True)
PY
silent_pid=$!
wait_for "grep -q listening silent.out" 10
silent_collector='{"name":"silent","type":13,"isEnable":true,"config":{"controller":{"options":{"name":"silent","protocol":"tcp",
 "serverAddress":"127.0.0.1","serverPort":'$SILENT',"clientID":"silent-id","cleanSession":true,"keepAlive":20,"writeTimeout":5,
 "connectionTimeout":5,"subscriptions":[{"topic":"q/#","qoS":0,"payloadType":"json"}]}}}}'
req POST /v1/datacollector "$silent_collector"
silent_id=$(jq -r . <<<"$BODY")
req POST "/v1/datacollector/enable/$silent_id"
check "collector of the silent broker enabled" 200 "$STATUS"
if wait_for "grep -q closed silent.out" 33; then ok "the silent broker's connection given up 5 s after the ping"; else
  fail "still connected to the silent broker: $(cat silent.out)"; fi
contains "and the loss logged" "MQTT Client silent lost connection" \
  "$(curl -s -H "Authorization: Bearer $TOKEN" "$base/v1/rlog/westore")"
kill "$silent_pid" 2>/dev/null

# The password is in no log line.
if grep -q '"password":"pw"\|nope' run.log; then fail "a password reached the log"; else ok "no password in the log"; fi

e2e_done
