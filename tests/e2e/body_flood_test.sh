#!/usr/bin/env bash
# Sixteen 31 MB bodies posted at once to the open write route POST /v1/data: the web server holds only as
# many bodies as its budget takes and answers the rest 503 with Retry-After before reading them, so the
# resident set stays bounded and comes back to within twice its idle size afterwards; another client is
# answered throughout, and SIGTERM ends the process in time. The figures (resident set before, at the
# peak and after) are printed.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

e2e_app body_flood
cd "$APP" || exit 1
base="http://127.0.0.1:$WEB_PORT"

# The sanitizer's allocator keeps freed memory in a quarantine and returns pages on its own schedule:
# ask it to do so promptly, as the system allocator is asked to by the server.
ASAN_OPTIONS="${ASAN_OPTIONS:-}:quarantine_size_mb=0:allocator_release_to_os_interval_ms=200" ./vaxo -noshell > run.log 2>&1 &
pid=$!
if wait_alive "$START_WAIT"; then ok "server answers"; else fail "server did not start: $(tail -20 run.log)"; e2e_done; exit 1; fi
rss() { awk '/^VmRSS/ {print int($2 / 1024)}' "/proc/$pid/status"; }

python3 - "$WORK/body" <<'PY'
import sys
point = '{"metric":"flood/m","value":1.5},'
n = (31 << 20) // len(point)
with open(sys.argv[1], "w") as f:
    f.write('{"dataFormat":"datapoint","data":[' + point * (n - 1) + point[:-1] + "]}")
PY
# A warm-up write, so that the idle figure includes the data path's own start.
curl -s -o /dev/null -H 'Content-Type: application/json' --data '{"dataFormat":"datapoint","data":[{"metric":"flood/m","value":1}]}' "$base/v1/data"
wait_for "[ \$(curl -s -o /dev/null -w '%{http_code}' '$base/isalive') = 200 ]" 10
idle=$(rss)

# The peak, sampled while the bodies arrive.
(peak=0; while kill -0 "$pid" 2>/dev/null && [ ! -f "$WORK/done" ]; do
   r=$(rss); ((r > peak)) && peak=$r && echo "$peak" > "$WORK/peak"; sleep 0.05
 done) &
sampler=$!
for i in $(seq 16); do
  curl -s -o "$WORK/out.$i" -D "$WORK/head.$i" -w '%{http_code}\n' -m 120 -H 'Content-Type: application/json' \
    --data-binary "@$WORK/body" "$base/v1/data" > "$WORK/status.$i" &
done
alive=$(curl -s -m 5 -o /dev/null -w '%{http_code}' "$base/isalive")
wait $(jobs -p | grep -v "^$sampler$" | grep -v "^$pid$") 2>/dev/null
touch "$WORK/done"
wait "$sampler" 2>/dev/null
peak=$(cat "$WORK/peak" 2>/dev/null || echo 0)

check "another client is answered during the flood" 200 "$alive"
statuses=$(cat "$WORK"/status.* | sort | uniq -c | tr -s ' ' | tr '\n' ';')
echo "# answers: $statuses"
ok200=$(cat "$WORK"/status.* | grep -c '^200$')
busy=$(cat "$WORK"/status.* | grep -c '^503$')
check "every body is answered 200 or 503" 16 $((ok200 + busy))
if ((ok200 >= 1 && busy >= 1)); then ok "some bodies taken, the rest refused as busy"; else fail "$ok200 taken, $busy busy"; fi
retry=$(grep -il '^Retry-After: 1' "$WORK"/head.* | wc -l)
check "every busy answer carries Retry-After" "$busy" "$retry"

# Back within twice the idle size once the bodies are gone.
wait_for "[ \$(awk '/^VmRSS/ {print int(\$2 / 1024)}' /proc/$pid/status) -le $((2 * idle)) ]" 60
after=$(rss)
echo "# resident set: idle ${idle} MB, peak ${peak} MB, after ${after} MB"
if ((after <= 2 * idle)); then ok "the resident set returns within twice its idle size"; else fail "after ${after} MB, idle ${idle} MB"; fi

start=$SECONDS
stop_vaxo "$pid" 30
rc=$?
check "SIGTERM ends the server" 0 "$rc"
if ((SECONDS - start <= 15)); then ok "stop within 15 s"; else fail "stop took $((SECONDS - start)) s"; fi
e2e_done
