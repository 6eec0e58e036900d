#!/usr/bin/env bash
# Notifications through the real server: error lines become a TLS, authenticated mail to the
# administrator (a loopback aiosmtpd with STARTTLS, a test CA and AUTH required) and a test SMS file;
# the settings answer a placeholder for the password; with the mail server down a mail gets one attempt
# and its failure reaches the error-event store; mails still queued at a stop arrive after the next
# start, the failed one never.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"
here=$(cd "$(dirname "$0")" && pwd)
smtpd="$here/../../src/platform/smtp/testdata/smtpd.py"

if ! /usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null; then
  fail "python3-aiosmtpd is not installed"
  e2e_done
  exit
fi

e2e_app notify >/dev/null
app="$WORK/notify"
cd "$app" || exit 1
base="http://127.0.0.1:$WEB_PORT"

# A test CA and a certificate for localhost.
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 2 -subj "/CN=Vaxo Test CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign 2>/dev/null
openssl req "${ec[@]}" -keyout mail.key -out mail.csr -subj /CN=localhost 2>/dev/null
echo "subjectAltName=DNS:localhost" > mail.ext
openssl x509 -req -in mail.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile mail.ext -out mail.pem 2>/dev/null

smtp_port=$(test_port)
start_smtpd() {
  mkdir -p "$app/$1"
  /usr/bin/python3 "$smtpd" --outdir "$app/$1" --port "$smtp_port" --tls starttls --cert mail.pem --key mail.key \
    --user vaxo@example.org --password 'mail pw' > smtpd.out 2>smtpd.log &
  smtpd_pid=$!
  wait_for "[ -s smtpd.out ]" 20
}
start_vaxo() {
  SSL_CERT_FILE="$app/ca.pem" ./vaxo -noshell >> run.log 2>&1 &
  pid=$!
  wait_for "curl -sf $base/onboarding" 30
}
start_smtpd mails || { fail "mail server did not start: $(cat smtpd.log)"; e2e_done; exit; }
if start_vaxo; then ok "server answers"; else fail "server did not start: $(cat run.log)"; e2e_done; exit; fi

# req METHOD PATH [BODY]: sets STATUS and BODY.
req() {
  local args=(-s -o "$WORK/body" -w '%{http_code}' -X "$1" "$base$2")
  [ -n "${3:-}" ] && args+=(-H 'Content-Type: application/json' --data "$3")
  [ -n "${TOKEN:-}" ] && args+=(-H "Authorization: Bearer $TOKEN")
  STATUS=$(curl "${args[@]}")
  BODY=$(cat "$WORK/body")
}

req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")
req PUT /v1/users/update '{"id":"root","role":1,"email":"ops@example.org","phone":"+15550001"}'
check "administrator's address and phone" 200 "$STATUS"

req PUT /v1/config/notification '{"maxRetries":1}'
check "settings cannot be updated before the first read" '500 "Updating notification config failed"' "$STATUS $BODY"
req GET /v1/config/notification
check "first read stores the defaults" '200 5 300 600' "$STATUS $(jq -c '[.maxRetries, .emailConfig.firedStateTimeout, .smsConfig.firedStateTimeout] | map(tostring) | join(" ")' -r <<<"$BODY")"
req PUT /v1/config/notification "{\"emailConfig\":{\"protocol\":\"smtp\",\"serverAddress\":\"localhost\",\"serverPort\":$smtp_port,\"senderMail\":\"vaxo@example.org\",\"senderPassword\":\"mail pw\",\"firedStateTimeout\":300},\"smsConfig\":{\"provider\":\"testtwilio\",\"senderPhone\":\"+15550000\",\"firedStateTimeout\":600},\"maxRetries\":1}"
check "settings stored" 200 "$STATUS"
req GET /v1/config/notification
check "password answered as a placeholder" '"********"' "$(jq -c .emailConfig.senderPassword <<<"$BODY")"
contains "server address stored" "\"serverPort\":$smtp_port" "$BODY"
if grep -q "mail pw" <<<"$BODY"; then fail "the password is answered"; else ok "the password is not answered"; fi

req PUT /v1/config/rlog '{"notifyEmailOnError":true,"notifySMSOnError":true}'
check "error notifications on" 200 "$STATUS"

req GET /v1/dashboard/missing-one
if wait_for "[ -s mails/1.eml ]" 30; then ok "error mail arrives"; else fail "no mail: $(tail -5 run.log)"; fi
mail=$(/usr/bin/python3 - mails/1.eml <<'PY'
import email, sys
m = email.message_from_binary_file(open(sys.argv[1], "rb"))
print(m["Subject"])
for part in m.walk():
    if part.get_content_type() == "text/html":
        print(part.get_payload(decode=True).decode())
PY
)
contains "subject" "Trellivox VAXO Notification: 'ERROR' triggered" "$mail"
contains "the mail names the error" "missing-one" "$mail"
check "TLS and authenticated" '[true,true,["ops@example.org"]]' "$(jq -c '[.tls, .auth, .to]' mails/1.json)"
if wait_for "ls NotifyLogs/ERROR*.txt" 10; then ok "SMS test file written"; else fail "no SMS file"; fi
contains "SMS block" "Sender : +15550000, Number : +15550001" "$(cat NotifyLogs/ERROR*.txt 2>/dev/null)"

# The mail server goes down: the next error's mail gets one attempt and its failure is stored.
kill -TERM $smtpd_pid; wait $smtpd_pid 2>/dev/null
req GET /v1/dashboard/missing-two
from=$(date -u -d '-1 hour' +%Y-%m-%dT%H:%M:%SZ); to=$(date -u -d '+1 hour' +%Y-%m-%dT%H:%M:%SZ)
failed_stored() {
  req GET "/v1/rlog/westore?start=$from&end=$to"
  grep -q "Email alert to \[ops@example.org\] for trigger 'ERROR' failed" <<<"$BODY"
}
if wait_for failed_stored 30; then ok "the failure reaches the error-event store"; else fail "no failure stored: $BODY"; fi

# More errors, then stop: what is still queued is sent after the next start. Each failing mail holds the
# sender for the retry pause (3 s), so eight of them stay queued well past the time a loaded machine
# takes to reach the notifications in its stop sequence.
for n in three four five six seven eight nine ten; do req GET "/v1/dashboard/missing-$n"; done
kill -TERM $pid
if wait_for "! kill -0 $pid" 30; then ok "stops while the mail server is down"; else fail "stop hangs"; fi
start_smtpd mails2 || fail "mail server did not start again"
start_vaxo || fail "server did not start again"
# The HTML bodies of the mails received since the restart.
bodies() {
  for f in mails2/*.eml; do
    [ -e "$f" ] || continue
    /usr/bin/python3 -c 'import email, sys
m = email.message_from_binary_file(open(sys.argv[1], "rb"))
[print(p.get_payload(decode=True).decode()) for p in m.walk() if p.get_content_type() == "text/html"]' "$f"
  done
}
# grep reads the whole list (no -q): with pipefail, a reader that quits early fails the pipe.
if wait_for "bodies | grep -E 'missing-(three|four|five|six|seven|eight|nine|ten)'" 60; then
  ok "queued mail arrives after the restart"
else
  fail "no queued mail after the restart"
fi
if bodies | grep "missing-two" >/dev/null; then
  fail "the failed mail was sent again"
else
  ok "the failed mail is never sent again"
fi

kill -TERM $pid; wait $pid 2>/dev/null
kill -TERM $smtpd_pid; wait $smtpd_pid 2>/dev/null
e2e_done
