#!/usr/bin/env bash
# Bulk writes give what single readings give: two servers with the same transforms and rules, one fed
# POST /v1/data bodies of many devices, metrics and instants (one over 16 KiB, finished on a web worker in
# runs of 64 messages, one under it, on the I/O thread), the other the very same readings one a request in
# the same order. Once both have written, their hour files, the cache as the REST routes show it, what the
# rules' actions counted and wrote, the transform's results and the live data a subscriber of the built-in
# broker received must agree. The results of the transform (a sum of two metrics of a device) agree
# instant by instant: the single server makes one more for each instant, from its first reading alone.
# bulk_diff.py makes the readings and compares. Two differences are known and printed as KNOWN lines, not
# failed: the lines of one instant in a device's hour file come in another order from a bulk body (its
# message writes its readings in the order of its map), and a rule event dropped under load (below).
source "$(dirname "$0")/lib.sh"
e2e_init "$@"
here=$(cd "$(dirname "$0")" && pwd)

# The readings carry their own times and the hour files keep only readings of the hour they are written
# in: both servers run on a clock moved to two minutes past the start of an hour (tests/e2e/clockshift.c),
# so that no hour ends while they take the readings, however slow the machine.
cc -shared -fPIC -O1 -o "$WORK/clockshift.so" "$here/clockshift.c" -ldl -lpthread || { fail "clock shim"; e2e_done; exit 1; }
shift_file="$WORK/clock-shift"
now_s=$(date +%s)
shift_s=$((120 - now_s % 3600))
printf '%-31s\n' "$shift_s" > "$shift_file"

# start NAME: a server of its own (application folder, ports, broker port), its variables prefixed NAME_.
start() {
  local name=$1
  e2e_app "$name"
  local mq
  mq=$(test_port) || exit 1
  (cd "$APP" && TMPDIR="$APP" CLOCK_SHIFT_FILE="$shift_file" LD_PRELOAD="$WORK/clockshift.so" \
    ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}:verify_asan_link_order=0" \
    exec ./vaxo -noshell > run.log 2>&1) &
  eval "${name}_PID=$! ${name}_APP=$APP ${name}_BASE=http://127.0.0.1:$WEB_PORT ${name}_MQ=$mq"
}
# on NAME: the server the next requests go to (req and api use base and TOKEN).
on() {
  local v="${1}_BASE" t="${1}_TOKEN"
  base=${!v}
  TOKEN=${!t:-}
}

start A
start B
for s in A B; do
  on $s
  if wait_alive "$START_WAIT"; then ok "server $s answers"; else
    v="${s}_APP"
    fail "server $s did not start: $(tail -20 "${!v}/run.log")"
    e2e_done
    exit 1
  fi
done

# The same set-up on both, through the routes as an administrator makes it: the broker, a transform a + b
# for each device, a rule on spikes of any device's a (counted, and the device and value written) and a
# rule on changes of d2's state (counted, and the state written).
setup() {
  local s=$1 mq=$2 id
  on "$s"
  req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
  eval "${s}_TOKEN=$(jq -r .payload.token <<<"$BODY")"
  on "$s"
  req POST /v1/datacollector '{"name":"broker","type":8,"isEnable":true,"config":{"controller":{"options":{"isHost":true,"host":"127.0.0.1","port":"'"$mq"'"}}}}'
  check "$s: broker added" 200 "$STATUS"
  for d in d1 d2 d3 d4; do
    req POST /v1/transforms "$(jq -cn --arg d "$d" --arg e "metric('$d', 'a') + metric('$d', 'b')" \
      '{transformType: "compute", config: {name: "sum_\($d)", description: "a + b", expression: $e, nodeID: "totals", metric: $d}}')"
    check "$s: transform totals/$d added" 201 "$STATUS"
  done
  rule() {
    req POST /v1/rules/trigger "{\"name\":\"$1\",\"condition\":$(jq -Rn --arg c "$2" '$c'),\"is_en\":true,\"isConditionValid\":true}"
    check "$s: rule $1 added" 200 "$STATUS"
    RULE=$(jq -r . <<<"$BODY")
  }
  attach() {
    req POST /v1/rules/action "$2"
    check "$s: action $1 added" 200 "$STATUS"
    id=$(jq -r . <<<"$BODY")
    req POST "/v1/rules/trigger/$RULE/action/$id"
    check "$s: action $1 attached" 200 "$STATUS"
  }
  rule spike '[/*/a] > 90'
  attach spikes '{"name":"spikes","kind":102,"options":{"id":"alarms","metricName":"spikes","resetConfig":{"frequencyType":2,"at":"00:00"}},"is_next":false,"next_id":""}'
  attach lastSpike '{"name":"lastSpike","kind":10,"options":{"nodeID":"alarms","metricName":"lastSpike","datatype":"string","rhs":"{{.TargetID}}={{(metric .TargetID \"a\").Value}}"},"is_next":false,"next_id":""}'
  rule state "changed('[/d2/s]')"
  attach stateChanges '{"name":"stateChanges","kind":102,"options":{"id":"alarms","metricName":"stateChanges","resetConfig":{"frequencyType":2,"at":"00:00"}},"is_next":false,"next_id":""}'
  attach d2state '{"name":"d2state","kind":10,"options":{"nodeID":"alarms","metricName":"d2state","datatype":"string","rhs":"{{(metric \"d2\" \"s\").Value}}"},"is_next":false,"next_id":""}'
}
setup A "$A_MQ"
setup B "$B_MQ"

# A subscriber of the live data on each, as a client of the built-in broker; it prints its protocol
# exchange as it goes, so its SUBACK can be waited for.
for s in A B; do
  v="${s}_MQ"
  timeout 280 stdbuf -oL mosquitto_sub -d -h 127.0.0.1 -p "${!v}" -i "live$s" -q 1 -t 'tr/v1/data/#' -v > "$WORK/live-$s.log" 2>&1 &
done
for s in A B; do
  if wait_for "grep -q 'received SUBACK' '$WORK/live-$s.log'" 30; then ok "$s: live data subscribed"; else fail "$s: no SUBACK: $(tail -5 "$WORK/live-$s.log")"; fi
done

# The readings: stamped from a second before the servers' now on, 10 ms apart.
data="$WORK/data"
mkdir -p "$data"
base_ms=$(( ($(date +%s%3N) + shift_s * 1000) - 1000 ))
python3 "$here/bulk_diff.py" make "$data" "$base_ms" "$B_BASE/v1/data" || { fail "readings not made"; e2e_done; exit 1; }
readings=$(jq .readings "$data/expect.json")

# post FILE: one POST /v1/data of the file's body; prints the status and the answer.
post() { curl -s -m 60 -H 'Content-Type: application/json' --data-binary "@$1" -w ' %{http_code}' "$base/v1/data"; }
ans='{"status":"success","message":"Data Sent Successfully"} 200'
for s in A B; do
  on $s
  check "$s: the first instant, one body" "$ans" "$(post "$data/seed.json")"
done
on A
for f in "$data"/bulk-*.json; do
  check "A: $(basename "$f") ($(jq '.data | length' "$f") readings, $(stat -c %s "$f") bytes)" "$ans" "$(post "$f")"
done
codes=$(curl -s -m 120 -K "$data/singles.curl" | sort | uniq -c | sed 's/^ *//')
check "B: $readings readings, one a request" "$readings 200" "$codes"
# The closing readings, one a request on both: each rule's last firing, d1's last sum.
for s in A B; do
  on $s
  for f in "$data"/marker-*.json; do check "$s: $(basename "$f" .json)" "$ans" "$(post "$f")"; done
done

# Everything has been written once the closing readings' consequences are: the actions of each rule run
# in order, and each node's history, the live data and the transform's results keep theirs.
# rule_drops: the rule events the server under test dropped (see below).
rule_drops() { api /v1/rlog/westore/diagstats | jq '[.[] | select(.disp_name == "RulesEngineActionProcessingErrors") | .val] | add // 0'; }
# written DESCRIPTION CONDITION [rule]: waits up to 60 s for the condition. What a rule's action writes may
# never come on a server that dropped rule events: a known difference then (below), not a failure.
written() {
  if [ -n "${3:-}" ]; then wait_for "$2 || [ \"\$(rule_drops)\" != 0 ]" 60; else wait_for "$2" 60; fi
  if eval "$2" > /dev/null 2>&1; then
    ok "$1"
  elif [ -n "${3:-}" ] && [ "$(rule_drops)" != 0 ]; then
    echo "KNOWN - $1: not yet, rule events dropped (at ${SECONDS} s)"
  else
    fail "$1"
  fi
}
d1total=$(jq .d1total "$data/expect.json")
for s in A B; do
  on $s
  v="${s}_APP"
  app=${!v}
  for m in lastSpike:d1=1000 d2state:end; do
    name=${m%%:*} value=${m#*:}
    written "$s: the rule wrote $name $value" "[ \"\$(api /v1/dashboard/data/alarms/$name | jq -r .Val)\" == '$value' ]" rule
    written "$s: $name $value in the hour file" "find '$app' -path '*/metrics/*/alarms/*.csv' | xargs -r grep -q ',alarms,$name,$value,'" rule
    written "$s: live data of $name $value" "grep -q '^tr/v1/data/alarms .*\"$name\":\"$value\"' '$WORK/live-$s.log'" rule
  done
  written "$s: d1's last sum in the hour file" "find '$app' -path '*/metrics/*/totals/*.csv' | xargs -r grep -q ',totals,d1,$d1total,'"
  written "$s: live data of d1's last sum" "grep -q '^tr/v1/data/totals .*\"d1\":$d1total[,}]' '$WORK/live-$s.log'"
done

# The cache as the REST routes show it: the ring view of each device's metrics, the recent values with
# their milliseconds, the latest values. One curl for them all, each request a transfer of its own.
for s in A B; do
  on $s
  mkdir -p "$WORK/dump-$s"
  TOKEN=$TOKEN python3 "$here/bulk_diff.py" views "$base" "$WORK/dump-$s" > "$WORK/dump-$s.curl"
  curl -s -K "$WORK/dump-$s.curl" || fail "$s: the views could not be fetched"
done

# What each side counted as errors: none, but for one limit. A rule runs one event while one more waits;
# a further event waits 100 ms for that place and is then dropped (RulesEngineActionProcessingErrors). A
# bulk body hands each rule its evaluations in a burst, and on a loaded machine the rule's worker may not
# get the processor for that long: a firing can be lost that one reading a request would not have lost.
# Then what the rules' actions wrote may differ, and the comparison says so as a known difference.
for s in A B; do
  on $s
  req GET /v1/rlog/westore/diagstats
  check "$s: no error counted, dropped rule events aside" "200 []" \
    "$STATUS $(jq -c '[.[] | select(.val != 0 and .disp_name != "RulesEngineActionProcessingErrors") | {(.disp_name): .val}]' <<<"$BODY")"
  drops=$(jq '[.[] | select(.disp_name == "RulesEngineActionProcessingErrors") | .val] | add // 0' <<<"$BODY")
  eval "${s}_DROPS=$drops"
  if ((drops > 0)); then
    echo "KNOWN - $s: $drops rule events dropped, their rule's place taken for 100 ms: $(api /v1/rlog/westore | grep -o 'processing trigger [^.]*' | sort | uniq -c | tr -s ' \n' ' ') (at ${SECONDS} s)"
  fi
done

while IFS=$'\t' read -r verdict what; do
  case $verdict in
    ok) ok "$what" ;;
    known) echo "KNOWN - $what (at ${SECONDS} s)" ;;
    *) fail "$what" ;;
  esac
done < <(RULE_DROPS="$A_DROPS $B_DROPS" python3 "$here/bulk_diff.py" compare "$data" "$A_APP" "$B_APP" \
  "$WORK/dump-A" "$WORK/dump-B" "$WORK/live-A.log" "$WORK/live-B.log" || echo "fail	the comparison ended with an error")

for s in A B; do
  v="${s}_PID"
  if stop_vaxo "${!v}"; then ok "$s stops"; else fail "$s did not stop cleanly"; fi
done
e2e_done
