#!/usr/bin/env bash
# Logging through the running server: the sealed trace log downloaded as a zip, the error-event list and
# the error-log page.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

e2e_app logging
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"
sed -i 's/^\[AppConfig\]$/[AppConfig]\ndebug = true/' trvaxo.toml  # debugging on: trace records are written

./vaxo -noshell > run.log 2>&1 &
if wait_for "curl -sf $base/onboarding" "$START_WAIT"; then ok "server answers"; else fail "server did not start: $(cat run.log)"; e2e_done; exit; fi
token=$(curl -s -H 'Content-Type: application/json' --data '{"adminCredentials":{"id":"root","password":"rootpw1"}}' \
  "$base/onboarding" | jq -r .payload.token)

if [ -s trace/diagnostics.log ]; then ok "trace records written while debugging"; else fail "no trace/diagnostics.log"; fi
check "trace key is private" 600 "$(stat -c %a trace.key)"
status=$(curl -s -o trace.zip -w '%{http_code}' -H "Authorization: Bearer $token" "$base/v1/rlog/tracelog")
check "trace log download" 200 "$status"
listing=$(unzip -l trace.zip 2>&1)
contains "zip lists the sealed trace" "diagnostics.log" "$listing"
if [[ "$listing" == *trace.key* ]]; then fail "the key must not be in the download"; else ok "key not in the download"; fi

# A failed sign-in with markup in the name reaches the error log; the page shows it as text.
curl -s -o /dev/null -H 'Content-Type: application/json' --data '{"id":"<b>x</b>","password":"nope"}' "$base/users/signin"
page=$(curl -s "$base/log/trvaxo")
contains "error-log page answers" "<html" "$page"
if [[ "$page" == *"<b>x</b>"* ]]; then fail "markup from a request reached the page unescaped"; else ok "no unescaped markup"; fi
# While debugging is on, the page lists the errors that the error-event list holds too: a listener added
# on the taken management port.
curl -s -o /dev/null -H "Authorization: Bearer $token" -H 'Content-Type: application/json' "$base/v1/datacollector" \
  --data '{"name":"taken","type":4,"isEnable":true,"config":{"controller":{"options":{"addr":"127.0.0.1","port":"'$WEB_PORT'"}}}}'
contains "the error is in the error-event list" "Failed to start HTTP Server" \
  "$(curl -s -H "Authorization: Bearer $token" "$base/v1/rlog/westore")"
contains "and on the error-log page" "Failed to start HTTP Server" "$(curl -s "$base/log/trvaxo")"

status=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$base/v1/rlog/westore")
check "error-event list" 200 "$status"

kill -TERM %1; wait
e2e_done
