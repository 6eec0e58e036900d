#!/usr/bin/env bash
# Rule actions that reach people and programs, through the real server: one rule mails a report through
# a loopback SMTP server (aiosmtpd), sends a Telegram message to a fake Bot API and runs a plug-in whose
# output comes back as a reading; a scheduled device monitor alerts on a silent metric; and while a mail
# server, the Bot API and a plug-in all hang, another rule's set-metric action still lands at once.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"
here=$(cd "$(dirname "$0")" && pwd)
smtpd="$here/../../src/platform/smtp/testdata/smtpd.py"

if ! /usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null; then
  fail "python3-aiosmtpd is not installed"
  e2e_done
  exit
fi

e2e_app alerts
cd "$APP" || exit 1
base="http://127.0.0.1:$WEB_PORT"
token="123456:e2e-SECRET"
hang_token="999:e2e-HANG"

mkdir -p mails
/usr/bin/python3 "$smtpd" --outdir "$APP/mails" > smtpd.out 2>smtpd.log &
wait_for "[ -s smtpd.out ]" 20 || { fail "mail server did not start: $(cat smtpd.log)"; e2e_done; exit; }
smtp_port=$(head -1 smtpd.out)
/usr/bin/python3 "$here/fake_telegram.py" --log "$APP/bot.jsonl" --token "$token" --hang "$hang_token" \
  > bot.out 2>bot.log &
wait_for "[ -s bot.out ]" 20 || { fail "fake Bot API did not start: $(cat bot.log)"; e2e_done; exit; }
bot_port=$(head -1 bot.out)
# A mail server that accepts connections and never says a word.
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16)
print(s.getsockname()[1], flush=True)
held = []
while True:
    c, _ = s.accept(); held.append(c)
' > mute.out 2>mute.log &
wait_for "[ -s mute.out ]" 20 || { fail "mute mail server did not start"; e2e_done; exit; }
mute_port=$(head -1 mute.out)

cat >> trvaxo.toml <<TOML
[Notifications]
telegram_api_url = "http://127.0.0.1:$bot_port"
TOML

mkdir -p plugins
cat > plugins/probe.sh <<SH
#!/bin/sh
cat > "$APP/probe.in"
echo 'metric:id=probe,n=seen,vd=1,u=x'
SH
cat > plugins/sleep.sh <<SH
#!/bin/sh
touch "$APP/sleeping"
exec sleep 30
SH
chmod +x plugins/probe.sh plugins/sleep.sh

./vaxo -noshell > run.log 2>&1 &
pid=$!
if wait_for "curl -sf $base/onboarding" "$START_WAIT"; then ok "server answers"; else fail "server did not start: $(cat run.log)"; e2e_done; exit; fi
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")
req GET /v1/config/notification
mail_settings() {
  req PUT /v1/config/notification "{\"emailConfig\":{\"protocol\":\"smtp\",\"serverAddress\":\"127.0.0.1\",\"serverPort\":$1,\"senderMail\":\"vaxo@example.test\",\"firedStateTimeout\":0},\"maxRetries\":1}"
}
mail_settings "$smtp_port"
check "mail settings stored" 200 "$STATUS"

# action NAME KIND OPTIONS-JSON: creates an action; its id in ACTION.
action() {
  local opts
  opts=$(jq -c -n --arg o "$3" '$o')
  req POST /v1/rules/action "{\"name\":\"$1\",\"kind\":$2,\"options\":$opts,\"is_next\":false,\"next_id\":\"\"}"
  ACTION=$(jq -r . <<<"$BODY")
}
# rule NAME CONDITION [EXTRA-JSON-FIELDS]: creates a rule; its id in RULE.
rule() {
  req POST /v1/rules/trigger "{\"name\":\"$1\",\"condition\":\"$2\",\"is_en\":true,\"isConditionValid\":true${3:-}}"
  RULE=$(jq -r . <<<"$BODY")
}
attach() { req POST "/v1/rules/trigger/$1/action/$2"; }
latest() { curl -s -H "Authorization: Bearer $TOKEN" "$base/v1/dashboard/data/$1/$2" | jq -r .Val; }
# sent CHAT: the texts of the sendMessage calls to a chat, one JSON text a line.
sent() { [ -f bot.jsonl ] && jq -c "select(.method == \"sendMessage\" and .params.chat_id == $1) | .params" bot.jsonl; }

# ---- One rule, three actions ----
rule hot '[/boiler/temp] > 30'
check "rule created" 200 "$STATUS"
hot=$RULE
action mailOps 2 '{"EmailList":"ops@example.test","Content":"Boiler too hot"}'
check "notification action created" 200 "$STATUS"
attach "$hot" "$ACTION"
action tellOps 8 "{\"token\":\"$token\",\"chatIDs\":\"42\"}"
check "Telegram action created (the token is checked)" 200 "$STATUS"
attach "$hot" "$ACTION"
action probe 6 '{"executable":"probe.sh","timeout":10}'
check "plug-in action created" 200 "$STATUS"
attach "$hot" "$ACTION"
check "three actions attached" 200 "$STATUS"
check "getMe called once" 1 "$(jq -c 'select(.method == "getMe")' bot.jsonl | wc -l)"

req POST "/v1/data/for/boiler?temp=35"
check "reading accepted" 200 "$STATUS"

if wait_for "[ -s mails/1.eml ]" 30; then ok "notification mail arrives"; else fail "no mail: $(tail -5 run.log)"; fi
mail=$(/usr/bin/python3 - mails/1.eml <<'PY'
import email, sys
m = email.message_from_binary_file(open(sys.argv[1], "rb"))
print(m["Subject"])
for part in m.walk():
    if part.get_content_type() == "text/html":
        print(part.get_payload(decode=True).decode())
PY
)
check "mail subject" "Trellivox VAXO Notification: 'hot' triggered" "$(head -1 <<<"$mail")"
contains "mail holds the description" "Boiler too hot" "$mail"
if grep -Eq '<td[^>]*>/boiler/temp</td>' <<<"$mail" && grep -Eq '<td[^>]*>35</td>' <<<"$mail"; then
  ok "mail table has a row for /boiler/temp with 35"
else
  fail "no table row for /boiler/temp with 35: $mail"
fi
check "mail recipient" '["ops@example.test"]' "$(jq -c .to mails/1.json)"

if wait_for "[ -n \"\$(sent 42)\" ]" 30; then ok "Telegram message sent"; else fail "no sendMessage: $(cat bot.jsonl)"; fi
check "one message to chat 42" 1 "$(sent 42 | wc -l)"
msg=$(sent 42 | head -1)
check "parse mode" MarkdownV2 "$(jq -r .parse_mode <<<"$msg")"
contains "message names the rule" "*Rule*: hot" "$(jq -r .text <<<"$msg")"
contains "message shows the value" "*/boiler/temp*: 35" "$(jq -r .text <<<"$msg")"

if wait_for "[ -s probe.in ]" 30; then ok "plug-in ran"; else fail "plug-in did not run: $(tail -5 run.log)"; fi
check "plug-in input" '{"/boiler/temp":[{"value":35}]}' "$(jq -c '.["/boiler/temp"] |= map({value})' probe.in)"
if jq -e '.["/boiler/temp"][0].time | test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+(Z|[+-][0-9]{2}:[0-9]{2})$")' probe.in >/dev/null; then
  ok "plug-in input time is RFC 3339"
else
  fail "plug-in input time: $(cat probe.in)"
fi
if wait_for "[ \"\$(latest probe seen)\" == 1 ]" 20; then ok "plug-in output cached as probe/seen"; else fail "probe/seen: $(latest probe seen)"; fi
if grep -q "e2e-SECRET" run.log; then fail "the bot token shows in the log"; else ok "the bot token never shows in the log"; fi

# ---- Device monitor on a scheduled rule ----
rule pumpWatch '[/pump/flow] >= 0' ',"isSchedule":true,"schedulerConfig":{"frequencyType":1,"unit":1,"duration":5}'
check "scheduled rule created" 200 "$STATUS"
watch=$RULE
action pumpAlive 9 "{\"isTelegram\":true,\"token\":\"$token\",\"chatIDs\":\"43\"}"
check "device monitor created" 200 "$STATUS"
attach "$watch" "$ACTION"
check "device monitor attached" 200 "$STATUS"
req POST "/v1/data/for/pump?flow=3"
if wait_for "[ -n \"\$(sent 43)\" ]" 30; then ok "silent pump alerted"; else fail "no alert to chat 43: $(tail -5 run.log)"; fi
alert=$(sent 43 | head -1 | jq -r .text)
contains "alert title" "*IsAlive Alert*" "$alert"
contains "alert names the silent path" "*/pump/flow*: 3" "$alert"

# ---- Slow actions do not hold up another rule ----
rule fast '[/load/x] > 0'
fast=$RULE
action setFast 10 '{"nodeID":"fast","metricName":"done","datatype":"number","rhs":"expr://x"}'
attach "$fast" "$ACTION"
check "set-metric rule on /load/x" 200 "$STATUS"
# lands VALUE LIMIT_MS: posts the reading x=VALUE and waits up to LIMIT_MS for the set-metric result to
# show; LANDED holds the milliseconds it took as the client sees it (its own curl calls included).
lands() {
  local start now
  start=$(date +%s%N)
  req POST "/v1/data/for/load?x=$1"
  while :; do
    now=$(date +%s%N)
    LANDED=$(((now - start) / 1000000))
    [ "$(latest fast done)" == "$1" ] && return 0
    [ "$LANDED" -gt "$2" ] && return 1
    sleep 0.02
  done
}
# The client's own overhead (curl, a sanitizer build on a busy machine) is measured first, on its own.
if lands 2 5000; then ok "set-metric alone lands in $LANDED ms"; else fail "set-metric alone does not land"; fi
alone=$LANDED
mail_settings "$mute_port"
rule slowMail '[/load/x] > 0'
slow_mail=$RULE
action muteMail 2 '{"EmailList":"ops@example.test","Content":"load"}'
attach "$slow_mail" "$ACTION"
rule slowBot '[/load/x] > 0'
slow_bot=$RULE
# The hanging bot answers getMe and never answers sendMessage.
action hangBot 8 "{\"token\":\"$hang_token\",\"chatIDs\":\"44\"}"
check "Telegram action on the hanging bot created" 200 "$STATUS"
attach "$slow_bot" "$ACTION"
rule slowPlugin '[/load/x] > 0'
slow_plugin=$RULE
action sleeper 6 '{"executable":"sleep.sh","timeout":20}'
attach "$slow_plugin" "$ACTION"
check "three slow rules on /load/x" 200 "$STATUS"

# A first reading sets every slow action going; the second one's set-metric must land within a second.
req POST "/v1/data/for/load?x=1"
wait_for "[ \"\$(latest fast done)\" == 1 ]" 10
wait_for "[ -n \"\$(sent 44)\" ]" 10 || fail "the hanging bot got no call"
wait_for "[ -e sleeping ]" 10 || fail "the sleeping plug-in does not run"
# Held up behind a slow action it would wait 20 s or more; allowed: one second beyond its time alone.
if lands 7 $((alone + 1000)); then
  ok "set-metric lands within a second while mail, bot and plug-in hang ($LANDED ms, alone $alone ms)"
else
  fail "set-metric held up: fast/done is $(latest fast done)"
fi

kill -TERM $pid
wait_for "! kill -0 $pid" 60 || kill -KILL $pid
e2e_done
