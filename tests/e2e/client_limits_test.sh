#!/usr/bin/env bash
# Limits keyed by the client that meets them, through real clients from several loopback addresses:
# - sign-in: one name guessed from 40 addresses for 30 s is checked at most 10 times, while the right
#   password still signs in afterwards;
# - MQTT broker, meanwhile: a device with the right password connects every time beside a wrong-password
#   retrier on its own address (and its own user name);
# - MQTT broker: 12,000 connections that never send CONNECT, from 60 addresses: a real client is still
#   served (the bound on them: the broker's unit tests; what they cost in memory: bench/mqtt_flood.sh);
# - TCP CSV: 1,100 connections from 200 addresses that trickle bytes without a line end: a real device's
#   line is stored.
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"
e2e_init "$@"
for tool in curl jq mosquitto_pub socat; do command -v $tool >/dev/null || { echo "$tool is missing"; exit 1; }; done

e2e_app client_limits
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"

(ulimit -n 16384 && exec ./vaxo -noshell) > run.log 2>&1 &
pid=$!
if wait_alive "$START_WAIT"; then ok "server answers"; else fail "server did not start: $(tail -20 run.log)"; e2e_done; exit 1; fi
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")
# The name guessed at in 1 is bob's: a sign-in of a user makes his earlier tokens stop passing a few
# seconds later, and guesses still in the name's line are judged after the right password has signed in,
# so root's token here must not be the guessed name's.
req POST /v1/users/user '{"id":"bob","password":"bob-password-1","role":0}'
check "bob created" 201 "$STATUS"

MQ_PORT=$(free_port)
req POST /v1/datacollector '{"name":"broker","type":8,"isEnable":true,"config":{"controller":{"options":{"isHost":true,"host":"127.0.0.1","port":"'$MQ_PORT'","workerNum":2,"username":"dev","password":"devpass1"}}}}'
check "broker added" 200 "$STATUS"
wait_for "python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", $MQ_PORT), 1).close()'" 30

# 1. One name guessed from 40 addresses for 30 s, in the background while the broker's retrier (2) runs:
# the two limits share nothing.
python3 - "$WEB_PORT" > "$WORK/guesses" <<'PY' &
import http.client, json, sys, threading, time
port = int(sys.argv[1])
deadline = time.monotonic() + 30
checked, refused = [0], [0]
lock = threading.Lock()
def guesser(n):
    i = 0
    while time.monotonic() < deadline:
        i += 1
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=max(0.1, deadline - time.monotonic()),
                                       source_address=("127.0.1.%d" % n, 0))
        try:
            c.request("POST", "/users/signin", json.dumps({"id": "bob", "password": "guess%d-%d" % (n, i)}),
                      {"Content-Type": "application/json"})
            status = c.getresponse().status
        except OSError:
            break
        finally:
            c.close()
        with lock:
            if status in (429, 503):
                refused[0] += 1
            else:
                checked[0] += 1
        if status in (429, 503):
            time.sleep(0.2)
threads = [threading.Thread(target=guesser, args=(n,)) for n in range(1, 41)]
for t in threads: t.start()
for t in threads: t.join()
print(checked[0], refused[0])
PY
guessers=$!

# 2. A wrong-password retrier on 127.0.0.9 (every 0.3 s), and the right password from the same address
# and user name meanwhile.
pub() { timeout 20 mosquitto_pub -h 127.0.0.1 -p "$MQ_PORT" "$@"; }
(
  end=$((SECONDS + 120))
  while ((SECONDS < end)) && [ ! -e "$WORK/retrier.stop" ]; do
    pub -A 127.0.0.9 -u dev -P wrong -t t -m x >/dev/null 2>&1
    echo >> "$WORK/retries"
    sleep 0.3
  done
) &
retrier=$!
# Eight tries: past the five free failures, its refusals are held (1, 2, then 4 s), longer than a try takes;
# on a loaded machine each try of the sanitizer build may take a second or more besides.
wait_for "[ \$(wc -l < '$WORK/retries' 2>/dev/null || echo 0) -ge 8 ]" 60 || fail "the retrier did not run"
right=0
for i in 1 2 3 4 5; do
  pub -A 127.0.0.9 -u dev -P devpass1 -i "right$i" -t limits/right -m "$i" && right=$((right + 1))
  sleep 1
done
touch "$WORK/retrier.stop"
wait "$retrier" 2>/dev/null
echo "# $(wc -l < "$WORK/retries") wrong-password attempts from 127.0.0.9"
check "the right password from the retrier's address connects every time" 5 "$right"
pub -A 127.0.0.10 -u dev -P devpass1 -t limits/other -m 1 && ok "another address connects" || fail "another address refused"

wait "$guessers"
read -r checked refused < "$WORK/guesses"
echo "# 40 addresses guessing bob's password for 30 s: $checked checked, $refused refused at once"
if ((checked <= 10)); then ok "one name is checked at most 10 times in 30 s"; else fail "$checked guesses checked"; fi
signin() {
  curl -sf -m 20 -X POST -H 'Content-Type: application/json' -d '{"id":"bob","password":"bob-password-1"}' "$base/users/signin" \
    > "$WORK/signin" && grep -q token "$WORK/signin"
}
wait_for signin 90 && ok "the right password signs in once the guessing stops" || fail "the right password does not sign in"

# 3. 12,000 connections that never send CONNECT, from 60 addresses; a real client meanwhile.
FLOOD_DONE="$WORK/flood.done" python3 "$HERE/flood_conns.py" "$MQ_PORT" 12000 60 0 "$pid" > "$WORK/flood" &
flood=$!
wait_for "grep -q '^held' '$WORK/flood'" 120 || fail "the flood did not open its connections"
# Informative only: what the sanitizer build holds and costs says little of the release build's
# (bench/mqtt_flood.sh measures that), and those not yet accepted count as held here.
echo "# $(grep -E '^(opened|held|rss)' "$WORK/flood" | tr '\n' ' ')"
# Under load the sanitizer build accepts the flood slower than it comes (about 120 a second at a load of
# 30): a client that connected now would wait behind some 3,000 connections in the kernel's queue of those
# not yet accepted, first come first served whatever the broker does. The client connects once the broker
# has caught up with that queue, while it still holds the flood.
accept_queue() { ss -ltnH "sport = :$1" | awk '{print $2; exit}'; }
wait_for "[ \"\$(accept_queue $MQ_PORT)\" -lt 64 ]" 120 || fail "the broker did not take the flood: $(accept_queue "$MQ_PORT") wait"
pub -A 127.0.0.11 -u dev -P devpass1 -t limits/during -m 1 && ok "a client is served during the flood" || fail "a client was refused during the flood"
touch "$WORK/flood.done"
wait "$flood"

# 4. 1,100 trickling connections from 200 addresses against a TCP CSV collector; a real device's line.
CSV_PORT=$(free_port)
req POST /v1/datacollector '{"name":"csv","type":6,"isEnable":true,"config":{"controller":{"options":{"addr":"127.0.0.1","port":"'$CSV_PORT'","readTimeout":5,"decoderType":2,"specString":"n:TARGETID;ty:string, n:t;ty:number"}}}}'
check "TCP CSV collector added" 200 "$STATUS"
wait_for "python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", $CSV_PORT), 1).close()'" 30
FLOOD_DONE="$WORK/trickle.done" python3 "$HERE/flood_conns.py" "$CSV_PORT" 1100 200 20 > "$WORK/trickle" &
trickle=$!
wait_for "grep -q '^held' '$WORK/trickle'" 120 || fail "the trickles did not open their connections"
echo "# $(grep -E '^(opened|held)' "$WORK/trickle" | tr '\n' ' ')"
wait_for "[ \"\$(accept_queue $CSV_PORT)\" -lt 64 ]" 120 || fail "the collector did not take the trickles: $(accept_queue "$CSV_PORT") wait"
printf 'csvdev,42\n' | socat -t 5 - "TCP:127.0.0.1:$CSV_PORT,bind=127.0.2.1" &&
  wait_for "curl -sf -H 'Authorization: Bearer $TOKEN' '$base/v1/dashboard/data/csvdev/t' | grep -q 42" 15 &&
  ok "a device's line is stored beside 1,100 trickles" || fail "the device's line was not stored: $(tail -5 run.log)"
touch "$WORK/trickle.done"
wait "$trickle"

stop_vaxo "$pid" 30
rc=$?
check "SIGTERM ends the server" 0 "$rc"
[ "$rc" = 0 ] || tail -40 run.log
e2e_done
