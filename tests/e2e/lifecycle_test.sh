#!/usr/bin/env bash
# The server's life inside one process: the shell's stop and start, and restart, ten times over, leave
# no thread, descriptor or listener behind (the MQTT broker on, with a client connected at each stop);
# a stop while readings keep arriving ends within its bound; the liveness route answers while sign-ins
# hash.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

e2e_app life
app=$APP
cd "$app" || exit 1
export TMPDIR="$app"
base="http://127.0.0.1:$WEB_PORT"

mkfifo input
./vaxo < input > run.log 2>&1 &
pid=$!
exec 3> input  # the shell's input stays open while the test types into it
shell() { printf '%s\n' "$1" >&3; }
# Waits until the shell has run every command typed so far: it answers `version` in order.
versions=0
shell_sync() {
  versions=$((versions + 1))
  shell version
  wait_for "[ \$(grep -c '^4.0.1$' run.log) -ge $versions ]" "${1:-60}"
}
up() { curl -fs -m 2 "$base/isalive" >/dev/null; }
if wait_for up "$START_WAIT"; then ok "started"; else fail "did not start"; cat run.log; e2e_done; exit 1; fi

# Threads, open descriptors and listening sockets of the server process.
census() {
  /usr/bin/python3 - "$pid" <<'PY'
import os, sys
pid = sys.argv[1]
threads = len(os.listdir(f"/proc/{pid}/task"))
inodes = set()
fds = 0
for fd in os.listdir(f"/proc/{pid}/fd"):
    fds += 1
    try:
        link = os.readlink(f"/proc/{pid}/fd/{fd}")
    except OSError:
        continue
    if link.startswith("socket:["):
        inodes.add(link[8:-1])
listeners = 0
for table in ("/proc/net/tcp", "/proc/net/tcp6"):
    try:
        lines = open(table).read().splitlines()[1:]
    except OSError:
        continue
    for line in lines:
        f = line.split()
        if f[3] == "0A" and f[9] in inodes:
            listeners += 1
print(threads, fds, listeners)
PY
}

# True when census $1 has no more threads or descriptors than census $2 and as many listeners. Pools
# whose idle threads end after some seconds can only make the first figure smaller, never larger.
within() {
  local t1 f1 l1 t2 f2 l2
  read -r t1 f1 l1 <<< "$1"
  read -r t2 f2 l2 <<< "$2"
  [ "$t1" -le "$t2" ] && [ "$f1" -le "$f2" ] && [ "$l1" == "$l2" ]
}

signup=$(curl -s -X POST -H 'Content-Type: application/json' -d '{"id":"admin","password":"secret-pw-1"}' \
  "$base/users/signup")
token=$(printf '%s' "$signup" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
if [ -n "$token" ]; then ok "signed up"; else fail "no token in [$signup]"; fi

# The MQTT broker on a loopback port; it comes back with every start.
MQ_PORT=$(test_port)
TOKEN=$token
req POST /v1/datacollector \
  '{"name":"broker","type":8,"isEnable":true,"config":{"controller":{"options":{"isHost":true,"host":"127.0.0.1","port":"'$MQ_PORT'","workerNum":2}}}}'
check "broker added" 200 "$STATUS"
mq_up() { timeout 5 mosquitto_pub -h 127.0.0.1 -p "$MQ_PORT" -i "lifepub$BASHPID" -t life/probe -m up 2>/dev/null; }
wait_for mq_up 10 || fail "the broker does not listen"
# A subscriber that stays connected until the server's stop closes it (then it is ended here, before it
# reconnects to the next start). Returns once it has received a message.
mq_client() {
  : > "$app/sub.out"
  timeout 120 mosquitto_sub -h 127.0.0.1 -p "$MQ_PORT" -i "lifesub$1" -t life/sub -C 1000 > "$app/sub.out" 2>/dev/null &
  sub_pid=$!
  wait_for "timeout 5 mosquitto_pub -h 127.0.0.1 -p $MQ_PORT -i lifepub$1 -t life/sub -m hi 2>/dev/null && [ -s '$app/sub.out' ]" 20
}

# One request first, so the lazily started workers that a request needs exist in both counts.
up
before=$(census)
read -r threads fds listeners <<< "$before"
if [ "$listeners" -ge 1 ]; then ok "census sees the web listener ($before)"; else fail "no listener in [$before]"; fi

for i in 1 2 3 4 5; do
  mq_client "$i" || fail "stop $i: no MQTT client connected"
  shell stop
  shell_sync || fail "stop $i did not return"
  if up; then fail "stop $i: still answering"; fi
  if mq_up; then fail "stop $i: the broker still answers"; fi
  kill "$sub_pid" 2>/dev/null
  wait "$sub_pid" 2>/dev/null
  # Stopped: no listener is left, and what still runs (logging, the shell) does not grow from stop to stop.
  if [ "$i" == 1 ]; then
    wait_for '[ "$(census | cut -d" " -f3)" == 0 ]' 10 || fail "listeners left after a stop: [$(census)]"
    first_stopped=$(census)
  elif ! wait_for 'within "$(census)" "$first_stopped"' 10; then
    fail "stop $i: census [$(census)], after the first stop [$first_stopped]"
  fi
  shell start
  shell_sync || fail "start $i did not return"
  up || fail "start $i: not answering"
  wait_for mq_up 10 || fail "start $i: the broker does not answer"
  shell restart
  shell_sync || fail "restart $i did not return"
  up || fail "restart $i: not answering"
  wait_for mq_up 10 || fail "restart $i: the broker does not answer"
done
up
if wait_for 'within "$(census)" "$before"' 20; then
  ok "ten stops and starts leave threads, descriptors and listeners as they were ($before; stopped: $first_stopped)"
else
  fail "census before [$before] after [$(census)]"
fi

# A stop with readings still arriving returns within its bound (the web server gives requests 10 s).
# The stops dropped every session: a fresh sign-in.
TOKEN=
req POST /users/signin '{"id":"admin","password":"secret-pw-1"}'
token=$(jq -r '.token // empty' <<<"$BODY")
if [ -n "$token" ]; then ok "signed in again"; else fail "no token in [$BODY]"; fi
acked="$app/acked"
: > "$acked"
# Four feeders, each with its own range of reading numbers; a reading answered 200 is acknowledged.
feeders=()
for f in 1 2 3 4; do
  (
    for n in $(seq $((f * 1000000)) $((f * 1000000 + 99999))); do
      code=$(curl -s -o /dev/null -w '%{http_code}' -m 2 -X POST -H "Authorization: Bearer $token" \
        "$base/v1/data/for/lifeprobe?n=$n")
      [ "$code" == 200 ] && echo "$n" >> "$acked"
    done
  ) &
  feeders+=($!)
done
# A hundred will do: on a busy machine the sanitizer build answers a request in a second or more.
wait_for '[ "$(wc -l < "$acked")" -ge 100 ]' 120 || fail "no readings acknowledged before the stop"
start_ns=$(date +%s%N)
shell stop
if shell_sync 30; then
  took=$(( ($(date +%s%N) - start_ns) / 1000000 ))
  if [ "$took" -lt 15000 ]; then ok "stop under load returned in ${took} ms"; else fail "stop took ${took} ms"; fi
else
  fail "stop under load did not return"
fi
kill "${feeders[@]}" 2>/dev/null
wait "${feeders[@]}" 2>/dev/null

# Every acknowledged reading is in the hour files that the stop closed.
lost=$(/usr/bin/python3 - "$acked" "$app" <<'PY'
import csv, gzip, os, sys
acked = {int(line) for line in open(sys.argv[1]) if line.strip()}
stored = set()
for root, _, files in os.walk(sys.argv[2]):
    if "lifeprobe" not in root.split(os.sep):
        continue
    for name in files:
        path = os.path.join(root, name)
        opener = gzip.open if name.endswith(".gz") else open
        with opener(path, "rt", newline="") as f:
            for row in csv.reader(f):
                if len(row) >= 4 and row[1] == "lifeprobe" and row[2] == "n":
                    try:
                        stored.add(int(float(row[3])))
                    except ValueError:
                        pass
missing = sorted(acked - stored)
print(len(acked), len(missing), missing[:10])
PY
)
read -r acked_count missing_count _ <<< "$lost"
if [ "${acked_count:-0}" -ge 100 ] && [ "${missing_count:-1}" -eq 0 ]; then
  ok "no acknowledged reading lost to the stop ($acked_count stored)"
else
  fail "acknowledged readings missing from history: [$lost]"
fi
shell start
wait_for up "$START_WAIT" || fail "no start after the loaded stop"

shell quit
wait $pid
check "quit ends with status 0" 0 $?
exec 3>&-
e2e_done
