#!/usr/bin/env bash
# Crash recovery: readings are written steadily by five writers at once (single readings and bulk posts of
# 500 to POST /v1/data, the data listener's /v1/data/for/<device>, a JavaScript decoder route and a QoS 1
# MQTT publisher into the broker) while the server is killed with SIGKILL at random instants, some while
# an old hour file is being compressed, some while settings are being written and a few with the last line
# of the hour file cut short, and started again each time. Afterwards the database passes SQLite's
# integrity check, every hour file (plain or gzip) reads to its end without a torn line, the old hours
# lost no line, every reading any writer had acknowledged (a 2xx answer, a PUBACK) is in the hour files,
# looked up by its device, metric and value, and every start succeeded.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"
here=$(cd "$(dirname "$0")" && pwd)

KILLS=${CRASH_KILLS:-20}
# An acknowledgement is sent once the reading's line is in its file: a kill right after it loses nothing.
WINDOW_MS=0

e2e_app crash
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"
data="http://127.0.0.1:$DAPI_PORT"
MQ_PORT=$(test_port)
mkdir -p codecs
cat > codecs/dec.js <<'JS'
function decode(context, msg) {
  return {nodeID: "dec", metrics: {v: {value: parseInt(msg, 10)}}};
}
JS
cat >> trvaxo.toml <<'TOML'
[Storage]
flush_interval = "100ms"
compression_enabled = true
compression_age = "1h"
TOML
acks="$WORK/acks.log"  # every writer's, gathered at the end
kills="$WORK/kills.log"
seeds="$WORK/seeds"
stop_writer="$WORK/stop-writer"
: > "$acks"
: > "$kills"

starts=0
nkills=0
start_server() {
  echo "$(date +%s%3N) start" >> "$kills"
  ./vaxo -noshell >> run.log 2>&1 &
  pid=$!
  if wait_for "curl -sf $base/isalive" 60; then
    starts=$((starts + 1))
    return 0
  fi
  fail "server did not start (start $((starts + 1))): $(tail -20 run.log)"
  return 1
}
kill_server() {
  nkills=$((nkills + 1))
  echo "$(date +%s%3N) $1" >> "$kills"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}
signin() {
  TOKEN=
  req POST /users/signin '{"id":"root","password":"rootpw1"}'
  TOKEN=$(jq -r .token <<<"$BODY")
}
# A whole hour of an old day, large enough that compressing it takes a moment, last changed three
# hours ago, so that the compression pass at start takes it. A copy is kept to compare with afterwards.
old_hour() {
  local hour=$1 day dir
  day=$(date -u -d '-3 days' +%Y/%m/%d)
  dir="metrics/$day/oldsrc"
  mkdir -p "$dir" "$seeds/oldsrc"
  python3 - "$dir/$hour.csv" "$(date -u -d "$(date -u -d '-3 days' +%Y-%m-%d) $hour:00:00" +%s)" <<'PY'
import sys
path, start = sys.argv[1], int(sys.argv[2]) * 1000
with open(path, "w") as f:
    f.write("timestamp,source,attribute,value,datatype,semantic_type,units,metadata\n")
    for i in range(120000):
        f.write(f"{start + i * 29},oldsrc,level,{i * 0.25},float64,,,\n")
PY
  cp "$dir/$hour.csv" "$seeds/oldsrc/$hour.csv"
  touch -d '3 hours ago' "$dir/$hour.csv"
  OLD_TMP="$dir/$hour.csv.gz.tmp"
}

start_server || { e2e_done; exit 1; }
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")
for dev in crash bulk lis dec mq; do
  req POST /v1/device '{"deviceId":"'$dev'","isEnabled":true,"metrics":{"v":{"type":"number"}}}'
  check "device $dev created" 201 "$STATUS"
done
broker='{"name":"broker","type":8,"isEnable":true,"config":{"controller":{"options":{"isHost":true,"host":"127.0.0.1","port":"'$MQ_PORT'","workerNum":2}}}}'
req POST /v1/datacollector "$broker"
check "broker added" 200 "$STATUS"

# kind, where it writes, device
writers=("single $base crash" "bulk $base bulk" "listener $data lis" "decoder $data dec" "mqtt $MQ_PORT mq")
pids=()
for w in "${writers[@]}"; do
  set -- $w
  python3 "$here/crash_writer.py" "$1" "$2" "$3" "$WORK/acks-$1.log" "$stop_writer" &
  pids+=($!)
done
for w in "${writers[@]}"; do
  set -- $w
  if wait_for "[ -s $WORK/acks-$1.log ]" 60; then ok "$1 readings acknowledged"; else fail "no $1 reading acknowledged"; fi
done

during_compression=0
during_settings=0
for ((i = 1; i <= KILLS; i++)); do
  case $((i % 4)) in
    0)
      # Between two starts an old hour appears; the start's compression pass takes it, and the kill comes
      # while its compressed copy is being written.
      kill_server plain
      # A write cut short, as a kill during a large write or a power cut leaves it: the next reading must
      # not run on from the fragment. The server repairs the file when it opens it again, which it does
      # only within the same hour: close to the hour's end the next reading may go to the next hour's
      # file and leave the fragment where it is, so no cut is made then.
      current=$(ls -t metrics/*/*/*/crash/*.csv 2>/dev/null | head -1)
      if [ -n "$current" ] && (($(date +%s) % 3600 < 3600 - 120)); then
        printf '%s,crash,seq,99' "$(date +%s%3N)" >> "$current"
      fi
      old_hour $(printf '%02d' $((i / 4)))
      echo "$(date +%s%3N) start" >> "$kills"
      ./vaxo -noshell >> run.log 2>&1 &
      pid=$!
      deadline=$((SECONDS + 30))
      while [ ! -e "$OLD_TMP" ] && [ -e "${OLD_TMP%.gz.tmp}" ] && ((SECONDS < deadline)); do :; done
      if [ -e "$OLD_TMP" ]; then during_compression=$((during_compression + 1)); fi
      kill_server compression
      ;;
    2)
      # Settings written as fast as the server takes them: the history settings and a device (its
      # description: a new alias would rename the device's readings).
      signin
      (
        n=0
        while :; do
          n=$((n + 1))
          curl -s -o /dev/null -X POST -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
            --data "{\"maxDays\":$((30 + n % 7))}" "$base/v1/datastore/config" || break
          curl -s -o /dev/null -X PUT -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
            --data "{\"deviceId\":\"crash\",\"description\":\"d$n\",\"isEnabled\":true,\"metrics\":{\"v\":{\"type\":\"number\"}}}" \
            "$base/v1/device/crash" || break
        done
      ) &
      settings=$!
      sleep "0.$((RANDOM % 9 + 3))"
      during_settings=$((during_settings + 1))
      kill_server settings
      wait "$settings" 2>/dev/null
      ;;
    *)
      sleep "$((RANDOM % 2)).$((RANDOM % 10))"
      kill_server plain
      ;;
  esac
  start_server || break
  echo "     kill $i done, $(cat "$WORK"/acks-*.log | wc -l) readings acknowledged"
  # The export file of the devices is written whole or not at all.
  if [ -f devices/devices.json ] && ! jq -e . devices/devices.json >/dev/null 2>&1; then
    fail "devices.json is not JSON after kill $i: $(head -c 200 devices/devices.json)"
  fi
done
check "server started after every kill" "$((KILLS + 1))" "$starts"
if ((during_compression >= (KILLS / 4 + 1) / 2)); then ok "$during_compression kills during compression"; else fail "only $during_compression kills during compression"; fi
check "kills during settings writes" "$((KILLS / 4))" "$during_settings"
ok "$nkills kills in all"

# Readings go on for a moment after the last start, then the server stops cleanly: those must all be kept.
before=$(cat "$WORK"/acks-*.log | wc -l)
wait_for "[ \$(cat $WORK/acks-*.log | wc -l) -ge $((before + 20)) ]" 30
touch "$stop_writer"
for p in "${pids[@]}"; do wait "$p"; done
kill -TERM "$pid"; wait "$pid"
cat "$WORK"/acks-*.log > "$acks"

if [ -s trvaxo.dat ]; then ok "database file kept"; else fail "no database file"; fi
check "database integrity" ok "$(python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("PRAGMA integrity_check").fetchone()[0])' trvaxo.dat 2>&1)"
if out=$(python3 "$here/crash_check.py" metrics "$acks" "$kills" "$WINDOW_MS" "$seeds"); then
  ok "$out"
else
  fail "$out"
fi
e2e_done
