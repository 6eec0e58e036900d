#!/usr/bin/env bash
# Plug-ins through the running server: the plug-in list, test runs of a command (its output, a path out
# of the plugins folder, the command's time limit killing what the plug-in started), and a plug-in
# collector whose scheduled command's reading reaches the live cache.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

e2e_app plugins
cd "$APP" || exit 1
base="http://127.0.0.1:$WEB_PORT"
mkdir -p plugins/tools plugins/lib/node_modules
cat > plugins/tools/probe.sh <<'SH'
#!/bin/sh
echo "metric:n=temperature,vd=21.5,id=room1,u=C"
echo "error:n=probeFault,vs=probe disconnected"
SH
chmod 0755 plugins/tools/probe.sh
echo notes > plugins/notes.txt && chmod 0644 plugins/notes.txt
printf '#!/bin/sh\n' > plugins/lib/node_modules/x && chmod 0755 plugins/lib/node_modules/x
marker="sleep 3131"
cat > plugins/tools/bg.sh <<SH
#!/bin/sh
($marker; true) &
sleep 60
SH
chmod 0755 plugins/tools/bg.sh

./vaxo -noshell > run.log 2>&1 &
pid=$!
if wait_for "curl -sf $base/onboarding" "$START_WAIT"; then ok "server answers"; else fail "server did not start: $(cat run.log)"; e2e_done; exit; fi
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")

req POST /v1/datacollector/command/plugins
check "plug-in list" "200 tools/bg.sh tools/probe.sh OK" "$STATUS $(jq -r 'keys | join(" ")' <<<"$BODY") $(jq -r '."tools/probe.sh".status' <<<"$BODY")"

req POST /v1/datacollector/command/validate/start '{"cmd":{"executable":"tools/probe.sh","options":"a"},"timeout":10,"checkData":true}'
check "test run of probe.sh" '200 {"msg":"Executing plugin successful","data":["metric:n=temperature,vd=21.5,id=room1,u=C","error:n=probeFault,vs=probe disconnected"],"err":"","cmd":"tools/probe.sh a"}' "$STATUS $BODY"

req POST /v1/datacollector/command/validate/start '{"cmd":{"executable":"../../../bin/true"},"timeout":10}'
check "a path out of the plugins folder" "500 Error while executing plugin" "$STATUS $(jq -r .msg <<<"$BODY")"
if grep -q "$APP" <<<"$BODY"; then fail "the answer names the server's folder: $BODY"; else ok "no server path in the answer"; fi

started=$(date +%s)
req POST /v1/datacollector/command/validate/start '{"cmd":{"executable":"tools/bg.sh","timeout":2},"timeout":10}'
took=$(($(date +%s) - started))
check "the command's time limit" "500 Error while executing plugin" "$STATUS $(jq -r .msg <<<"$BODY")"
if [ "$took" -ge 2 ] && [ "$took" -le 6 ]; then ok "answered after about 2 s ($took s)"; else fail "answered after $took s"; fi
if wait_for "! pgrep -f '$marker'" 5; then ok "nothing the plug-in started is left"; else fail "left running: $(pgrep -af "$marker")"; fi

req POST /v1/datacollector/command/validate/stop
check "stop with nothing running" '200 "Stopping validation successful"' "$STATUS $BODY"

req POST /v1/datacollector '{"name":"plugins","type":7,"isEnable":true,"config":{"controller":{"status":true}}}'
check "plug-in collector added" 200 "$STATUS"
coll=$(jq -r . <<<"$BODY")
req POST "/v1/datacollector/command/$coll" '{"executable":"tools/probe.sh","schedulerType":3,"duration":5,"unit":5}'
check "unit 5" '500 "Invalid command config"' "$STATUS $BODY"
req POST "/v1/datacollector/command/$coll" '{"name":"probe","executable":"tools/probe.sh","schedulerType":3,"duration":5,"unit":1}'
cmd=$(jq -r . <<<"$BODY")
check "command added with a 20-character id" "200 20" "$STATUS ${#cmd}"
if wait_for "curl -s -H 'Authorization: Bearer $TOKEN' $base/v1/dashboard/data/room1/temperature | jq -e '.Val == 21.5'" 10; then
  ok "/room1/temperature reads 21.5"
else
  fail "no reading: $(curl -s -H "Authorization: Bearer $TOKEN" $base/v1/dashboard/data/room1/temperature)"
fi
req GET "/v1/datacollector/command/$coll/$cmd"
check "the command reads back" "200 OK tools/probe.sh" "$STATUS $(jq -r 'fromjson | "\(.status) \(.executable)"' <<<"$BODY")"
# A command id the collector does not have is refused, not reported as switched.
for word in enable disable; do
  req POST "/v1/datacollector/command/$coll/nope/$word"
  check "$word an unknown command" '500 "command not found"' "$STATUS $BODY"
done

kill -TERM $pid; wait $pid
e2e_done
