#!/usr/bin/env bash
# Password guessing, as a client on the network would try it: an unknown name answers as slowly as a
# wrong password; failures in a row from one address slow that address down; a flood of parallel wrong
# sign-ins from one client is refused at its own door and never keeps the administrator out; validateuser
# tests no one else's password for a plain user; the MQTT broker answers a client that keeps offering
# wrong passwords later and later, while the right password from its address connects at once. Each client has an address of its own on loopback (curl --interface, mosquitto -A).
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

e2e_app signin
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"

./vaxo -noshell > run.log 2>&1 &
pid=$!
if wait_alive "$START_WAIT"; then ok "started"; else fail "did not start: $(tail -5 run.log)"; e2e_done; exit 1; fi
req POST /onboarding '{"adminCredentials":{"id":"root","password":"root-password-1"}}'
ROOT=$(jq -r .payload.token <<<"$BODY")
TOKEN=$ROOT
for u in bob t1 t2 t3 t4 t5; do req POST /v1/users/user '{"id":"'$u'","password":"'$u'-password-1","role":0}'; done
check "accounts created" 201 "$STATUS"
TOKEN=""

# signin FROM ID PASSWORD [curl -w format]: one sign-in from the loopback address FROM.
signin() {
  curl -s -m 120 -o /dev/null -w "${4:-%{http_code\}}" --interface "$1" -H 'Content-Type: application/json' \
    -d '{"id":"'"$2"'","password":"'"$3"'"}' "$base/users/signin"
}
median() { sort -g | sed -n 3p; }

# An unknown name costs a password check as a wrong password does. Each try from an address and for a
# name of its own, so that no slow-down mixes in.
wrong=$(for i in 1 2 3 4 5; do signin 127.0.1.$i t$i not-it '%{time_total}'; echo; done | median)
unknown=$(for i in 1 2 3 4 5; do signin 127.0.2.$i ghost$i not-it '%{time_total}'; echo; done | median)
if python3 -c "import sys; sys.exit(0 if $unknown * 3 >= $wrong else 1)"; then
  ok "an unknown name answers as slowly as a wrong password ($unknown s, $wrong s)"
else
  fail "unknown name $unknown s, wrong password $wrong s"
fi

# Wrong guesses in a row from one address: the first three cost nothing, then each waits 1, 2, ... s.
start=$(date +%s%N)
codes=$(for i in 1 2 3 4 5 6; do signin 127.0.3.1 "nobody$i" x; echo -n ' '; done)
took=$((($(date +%s%N) - start) / 1000000))
check "each guess is answered" "400 400 400 400 400 400 " "$codes"
if ((took >= 2500)); then ok "guesses from one address slow down (${took} ms for 6)"; else fail "6 guesses took ${took} ms"; fi

# A flood of parallel wrong sign-ins for the administrator from one client, round after round, while
# the administrator signs in from another. The flood's client gives up on a guess after 10 s (000).
: > flood.codes
(
  for round in $(seq 40); do
    [ -e flood.stop ] && break
    seq 50 | xargs -P 50 -I{} curl -s -m 10 -o /dev/null -w '%{http_code}\n' --interface 127.0.4.1 \
      -H 'Content-Type: application/json' -d '{"id":"root","password":"guess{}"}' "$base/users/signin" >> flood.codes
  done
) &
flood=$!
wait_for "[ \$(wc -l < flood.codes) -ge 50 ]" 60
# The attempts for one name are judged one at a time with the name's wait between them: the
# administrator's waits behind the few guesses one address may have waiting, and is then let in.
start=$(date +%s)
admin=$(signin 127.0.0.1 root root-password-1)
echo "# the administrator's sign-in took $(($(date +%s) - start)) s"
touch flood.stop
wait $flood
check "the administrator signs in during the flood" "200" "$admin"
contains "the flood is refused at its own door" 429 "$(sort -u flood.codes)"
if ! grep -qv -E '^(400|429|000)$' flood.codes; then ok "the flood gets only 400 and 429"; else fail "flood answers: $(sort | uniq -c < flood.codes)"; fi

# validateuser: the administrator, or one's own account.
TOKEN=$(curl -s -H 'Content-Type: application/json' -d '{"id":"bob","password":"bob-password-1"}' "$base/users/signin" | jq -r .token)
req POST /v1/users/validateuser '{"id":"root","password":"root-password-1"}'
check "bob cannot test root's password" '403 "Access denied"' "$STATUS $BODY"
req POST /v1/users/validateuser '{"id":"bob","password":"bob-password-1"}'
check "bob tests his own" '200 "User/Password is valid"' "$STATUS $BODY"
# The administrator's sign-ins above replaced the token of the set-up.
ROOT=$(curl -s -H 'Content-Type: application/json' -d '{"id":"root","password":"root-password-1"}' "$base/users/signin" | jq -r .token)
TOKEN=$ROOT
req POST /v1/users/validateuser '{"id":"bob","password":"bob-password-1"}'
check "the administrator tests bob's" '200 "User/Password is valid"' "$STATUS $BODY"

# The MQTT broker: wrong CONNECTs in a row from one address and user name are each checked, and refused
# later and later after a few; the right password from that address still connects at once.
MQTT=$(test_port)
req POST /v1/datacollector '{"name":"broker","type":8,"isEnable":false,"config":{"controller":{"options":{"isHost":true,"host":"127.0.0.1","port":"'$MQTT'","username":"dev","password":"dev-secret","workerNum":1}}}}'
id=$(jq -r . <<<"$BODY")
req POST "/v1/datacollector/enable/$id"
pub() { timeout 20 mosquitto_pub -h 127.0.0.1 -p "$MQTT" -A "$1" -u dev -P "$2" -t probe -m x 2>&1; }
if wait_for "pub 127.0.5.2 dev-secret" 30; then ok "broker accepts the right password"; else fail "broker: $(tail -5 run.log)"; fi
: > connects.out
for i in $(seq 6); do pub 127.0.5.1 "wrong$i" >> connects.out; done
t0=$(date +%s%N)
pub 127.0.5.1 wrong7 >> connects.out
held_ms=$((($(date +%s%N) - t0) / 1000000))
judged=$(grep -c 'bad user name or password' connects.out)
if ((judged == 7 && held_ms >= 1500)); then
  ok "broker checks each wrong login and answers the seventh late ($held_ms ms)"
else
  fail "broker: $judged of 7 checked, the seventh answered in $held_ms ms: $(sort | uniq -c < connects.out)"
fi
t0=$(date +%s%N)
if pub 127.0.5.1 dev-secret >/dev/null; then ok "the right password from that address connects"; else fail "right password refused"; fi
right_ms=$((($(date +%s%N) - t0) / 1000000))
# Each CONNECT costs a password check, slow in a sanitizer build on a busy machine: the right password is
# judged against the held wrong one, which costs the same check and its wait besides.
if ((right_ms < held_ms)); then ok "at once ($right_ms ms, the held wrong one $held_ms ms)"
else fail "the right password took $right_ms ms, the held wrong one $held_ms ms"; fi
if pub 127.0.5.2 dev-secret >/dev/null; then ok "another address still connects"; else fail "another address refused"; fi

stop_vaxo "$pid"
e2e_done
