#!/usr/bin/env bash
# The built-in MQTT broker as devices use it: added over REST on a loopback port, then Debian's mosquitto
# clients and raw sockets against it: CONNACK codes, retained messages, QoS 0/1/2 delivery, MQTT 3.1,
# wills, presence notices, a persistent session, share groups, literal empty levels, targets, and the
# one-broker rule.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"
here=$(cd "$(dirname "$0")" && pwd)

e2e_app mqtt
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"
MQ_PORT=$(test_port)
raw() { timeout 30 python3 "$here/mqtt_raw.py" "$MQ_PORT" "$@"; }
# Stock clients as users type them: no -i, so each sends an empty client id.
sub() { timeout 10 mosquitto_sub -h 127.0.0.1 -p "$MQ_PORT" "$@"; }
# A subscriber that prints its protocol exchange (-d, "Client ..." lines) as it goes, so that a test can
# wait for its SUBACK: mosquitto_sub writes those lines to a file only when it ends, unless made to
# write each line at once. msgs FILE...: the messages only.
dsub() { timeout 40 stdbuf -oL mosquitto_sub -d -h 127.0.0.1 -p "$MQ_PORT" "$@"; }
msgs() { grep -v -e '^Client ' -e '^Subscribed (mid' "$@"; }
pub() { timeout 10 mosquitto_pub -h 127.0.0.1 -p "$MQ_PORT" "$@"; }

./vaxo -noshell > run.log 2>&1 &
server=$!
if wait_for "curl -sf $base/onboarding" "$START_WAIT"; then ok "server answers"; else fail "server did not start: $(cat run.log)"; e2e_done; exit; fi
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")

broker='{"name":"broker","type":8,"isEnable":true,"config":{"controller":{"options":{"isHost":true,"host":"127.0.0.1","port":"'$MQ_PORT'","workerNum":2}}}}'
req POST /v1/datacollector "$broker"
check "broker added" 200 "$STATUS"
id=$(jq -r . <<<"$BODY")
if wait_for "raw connack" 10; then ok "broker listens"; else fail "no listener: $(tail -5 run.log)"; fi

check "raw CONNECT answered 20 02 00 00" "20 02 00 00" "$(raw connack)"
check "MQTT level 3 refused with code 1" "20 02 00 01" "$(raw level3)"

# One subscriber and several publishers of one host, all without an id, side by side: nobody is knocked
# off, every message arrives once at its QoS, the retained one reaches a later subscriber and a killed
# client's will arrives.
timeout 40 mosquitto_sub -h 127.0.0.1 -p "$MQ_PORT" -t 'demo/#' -q 2 -v > demo.out 2> demo.err &
demo=$!
if wait_for "pub -q 1 -t demo/ready -m r && grep -q 'demo/ready r' demo.out" 10; then ok "id-less subscriber subscribed"; else
  fail "id-less subscriber got nothing: $(cat demo.out demo.err)"; fi
pubs=()
for q in 0 1 2; do
  for i in 1 2 3; do
    pub -q $q -t "demo/q$q" -m "m$q-$i" &
    pubs+=($!)
  done
done
pub -q 1 -r -t demo/ret -m kept &
pubs+=($!)
stdbuf -oL mosquitto_sub -h 127.0.0.1 -p "$MQ_PORT" -t demo/none --will-topic demo/will --will-payload gone -d > doomed.out &
doomed=$!
publishers=0
for p in "${pubs[@]}"; do wait "$p" && publishers=$((publishers + 1)); done
check "ten id-less publishers at QoS 0, 1 and 2 completed" 10 "$publishers"
wait_for "grep -q SUBACK doomed.out" 10
kill -9 $doomed; wait $doomed 2>/dev/null
# The ready message is left out: the wait above publishes it until the first one arrives, so a loaded
# machine may deliver it more than once.
want="demo/q0 m0-1|demo/q0 m0-2|demo/q0 m0-3|demo/q1 m1-1|demo/q1 m1-2|demo/q1 m1-3|demo/q2 m2-1|demo/q2 m2-2|demo/q2 m2-3|demo/ret kept|demo/will gone"
got() { grep -vx 'demo/ready r' demo.out | sort | paste -sd'|'; }
wait_for "[ \"\$(got)\" = '$want' ]" 10
check "the subscriber got each message once" "$want" "$(got)"
if kill -0 $demo 2>/dev/null; then ok "the subscriber is still connected"; else fail "the subscriber ended: $(cat demo.err)"; fi
kill $demo; wait $demo 2>/dev/null
check "a later id-less subscriber gets the retained message" "kept" "$(sub -t demo/ret -C 1 -W 5)"

# Retained: the second replaces the first, an empty one clears it. QoS 1, so each publisher waits until the
# broker has taken its message: at QoS 0 two publishers on two connections race each other.
pub -q 1 -t ret/a -r -m first && pub -q 1 -t ret/a -r -m second
check "second retained message replaces the first" "second" "$(sub -t ret/a -C 1 -W 5)"
pub -q 1 -t ret/a -r -n
check "empty retained message clears it" "" "$(sub -t ret/a -C 1 -W 1 2>/dev/null)"

# QoS 2 subscriber: one copy of each, published once its SUBACK has come.
dsub -t q/t -q 2 -C 3 -W 30 -v > q.out &
qpid=$!
wait_for "grep -q SUBACK q.out" 10
pub -t q/t -q 0 -m zero && pub -t q/t -q 1 -m one
if pub -t q/t -q 2 -m two; then ok "mosquitto_pub -q 2 completes"; else fail "mosquitto_pub -q 2 failed"; fi
wait $qpid
check "QoS 2 subscriber gets one copy each" "q/t one|q/t two|q/t zero" "$(msgs q.out | sort | paste -sd'|')"

# MQTT 3.1 both ways.
sub -V mqttv31 -t v31 -C 1 -W 10 > v31.out &
vpid=$!
# The subscriber ends with the first message it gets: publish until it has one (it may not have
# subscribed yet when the first goes out).
wait_for "pub -V mqttv31 -t v31 -m old; ! kill -0 $vpid" 10
wait $vpid
check "MQTT 3.1 both ways" "old" "$(cat v31.out)"

# Presence, will on a lost connection, none after DISCONNECT.
timeout 40 mosquitto_sub -h 127.0.0.1 -p "$MQ_PORT" -t 'will/#' -t '$SYS/broker/connection/clients/#' -v -W 30 > watch.out &
wpid=$!
# The watcher has subscribed once a message on a topic it watches reaches it; only then can it see the
# presence notices that follow.
wait_for "pub -t will/probe -m probe; grep -q 'will/probe probe' watch.out" 10 || fail "watcher did not subscribe"
mosquitto_sub -h 127.0.0.1 -p "$MQ_PORT" -i dying -t nothing --will-topic will/dying --will-payload died &
dpid=$!
wait_for "grep -q 'clients/dying .*\"online\":true' watch.out" 10
kill -9 $dpid
wait $dpid 2>/dev/null
timeout 10 mosquitto_pub -h 127.0.0.1 -p "$MQ_PORT" -i polite -t x -m y --will-topic will/polite --will-payload never
if wait_for "grep -q 'will/dying died' watch.out" 5; then ok "killed client's will arrives"; else fail "no will: $(cat watch.out)"; fi
if wait_for "grep -q 'clients/polite .*\"online\":false' watch.out" 5; then ok "offline notice"; else fail "no offline: $(cat watch.out)"; fi
if grep -q never watch.out; then fail "will after DISCONNECT"; else ok "no will after DISCONNECT"; fi
contains "presence JSON with a UTC time" '{"clientID":"dying","online":true,"timestamp":"' "$(cat watch.out)"
if grep -q 'clients/dying .*"timestamp":"[0-9T:-]*Z"' watch.out; then ok "timestamp ends in Z"; else fail "timestamp: $(cat watch.out)"; fi
kill $wpid 2>/dev/null; wait $wpid 2>/dev/null

# A raw persistent session: session-present 1 on return, and its subscription's messages with an id.
check "first persistent CONNECT" "20 02 00 00|suback 00 01 01" "$(raw persist-subscribe | paste -sd'|')"
raw persist-return > pers.out &
ppid=$!
wait_for "grep -q '20 02 01 00' pers.out" 15
pub -t pers/t -q 1 -m back
wait $ppid
check "session present, resubscribed, non-zero id" "20 02 01 00|publish pers/t qos 1 id 1 back" "$(paste -sd'|' pers.out)"

# Share groups: each group gets every message once.
dsub -t '$share/g1/s' -C 10 -W 30 > g1.out &
g1=$!
dsub -t '$share/g2/s' -C 10 -W 30 > g2.out &
g2=$!
# /lit ends with a last message of its own, sent once x/lit has been taken.
dsub -t /lit -C 1 -W 30 -v > lit.out &
lit=$!
wait_for "grep -q SUBACK g1.out && grep -q SUBACK g2.out && grep -q SUBACK lit.out" 10
for i in $(seq 1 10); do pub -t s -m "$i"; done
pub -q 1 -t x/lit -m nope
pub -q 1 -t /lit -m end
wait $g1 $g2
check "share group g1 gets all 10" 10 "$(msgs g1.out | wc -l)"
check "share group g2 gets all 10" 10 "$(msgs g2.out | wc -l)"
wait $lit
check "/lit gets nothing from x/lit" "/lit end" "$(msgs lit.out)"

# What MQTT 3.1.1 forbids closes the connection, and nothing of it is forwarded.
sub -t 'bad/#' -W 8 -v > bad.out &
badsub=$!
wait_for "pub -t bad/ready -m r && grep -q 'bad/ready r' bad.out" 10
check "protocol violations close the connection" "closed second CONNECT|closed QoS 1 PUBLISH with packet id 0|closed SUBSCRIBE with flags 0|closed topic with U+0000|closed topic of ill-formed UTF-8|closed empty topic|reserved flag: closed without CONNACK" \
  "$(raw violations | paste -sd'|')"
wait $badsub
# The wait above may have published its ready message more than once before it saw the first.
check "nothing of them was forwarded" "bad/ready r" "$(sort -u bad.out)"

# Twenty subscribers that never read and a publisher flooding their topic hold up no other client.
check "another client's QoS 1 publication is acknowledged" puback "$(timeout 90 python3 "$here/mqtt_raw.py" "$MQ_PORT" stall 20 4000)"
if wait_for "curl -s -H 'Authorization: Bearer $TOKEN' $base/v1/rlog/westore | grep -q 'does not read fast enough: messages to it are dropped'" 10; then
  ok "the dropping is logged"; else fail "no warning of the dropping"; fi

# 600 connections from one address that never send CONNECT: 256 are held until their 5 s run out, the
# rest are closed at once, and a client of another address is served meanwhile.
idle=$(timeout 60 python3 "$here/mqtt_idle.py" "$MQ_PORT" 600 | paste -sd'|')
check "connections without CONNECT are bounded and closed" \
  "opened 600|closed at once 344|other client served|all closed yes" "$idle"

req GET "/v1/datacollector/targets/$id"
contains "targets list pers1" '"addr":"pers1"' "$(jq -r '.[]' <<<"$BODY")"

req POST /v1/datacollector '{"name":"broker2","type":8,"isEnable":true,"config":{"controller":{"options":{"isHost":true,"host":"127.0.0.1","port":"1"}}}}'
check "second broker refused" '500 "Error adding datacollector - Only one instance of MQTT Broker is supported."' "$STATUS $BODY"

kill -TERM $server; wait $server
e2e_done
