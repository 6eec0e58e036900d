#!/usr/bin/env bash
# Reports made by a rule: a CSV and an HTML report over the last hour of /boiler/temp, saved to files in
# the working directory when TR_SAVE_REPORT_TO_DISK is "true" (the page opened by headless Chromium with
# Chart.js served locally as the content-delivery base), and mailed as attachments to a loopback
# aiosmtpd without it.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"
here=$(cd "$(dirname "$0")" && pwd)
smtpd="$here/../../src/platform/smtp/testdata/smtpd.py"

e2e_app reports
cd "$APP" || exit 1
base="http://127.0.0.1:$WEB_PORT"

# The content-delivery base: Debian's Chart.js under the path the page asks for.
cdn_port=$(test_port)
chartjs=$(ls /usr/share/javascript/chart.js/chart.umd.js /usr/share/javascript/chart.js/Chart.min.js \
  /usr/share/javascript/chart.js/Chart.js 2>/dev/null | head -1)
mkdir -p cdn/npm
[ -n "$chartjs" ] && cp "$chartjs" cdn/npm/chart.js
(cd cdn && exec /usr/bin/python3 -m http.server "$cdn_port" --bind 127.0.0.1 > ../cdn.log 2>&1) &
cdn_pid=$!
printf '[Reports]\ncdn_url = "http://127.0.0.1:%s/"\n' "$cdn_port" >> trvaxo.toml

start_vaxo() {
  "$@" ./vaxo -noshell >> run.log 2>&1 &
  pid=$!
  wait_for "curl -sf $base/onboarding" 30
}
if start_vaxo env TR_SAVE_REPORT_TO_DISK=true; then ok "server answers"; else fail "server did not start: $(cat run.log)"; e2e_done; exit; fi
req POST /onboarding '{"adminCredentials":{"id":"admin","password":"adminpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")
# A report action resolves its recipients' addresses when it is made: the administrator needs one first.
req PUT /v1/users/update '{"id":"admin","role":1,"email":"ops@example.org"}'

# Three readings a second apart.
for t in 20 21 22; do
  now=$(date +%s)
  req POST "/v1/data/for/boiler?temp=$t"
  wait_for "[ \$(date +%s) -gt $now ]" 3
done

req POST /v1/rules/trigger '{"name":"boilerReport","condition":"[/boiler/temp] > 100","is_en":true,"isConditionValid":true}'
check "rule created" 200 "$STATUS"
rule=$(jq -r . <<<"$BODY")
metric='[{"nodeId":"boiler","metricName":"temp"}]'
csv_options=$(jq -c -n --argjson m "$metric" '{name:"Boiler CSV",description:"Boiler temperatures",format:"csv",
  emailRecipients:["admin"],csvReports:[{csvFileName:"boiler",timeRangeType:"duration",timeRangeDuration:"1h",
  aggregateData:false,aggregationWindow:"15m",metrics:$m}]}')
html_options=$(jq -c -n --argjson m "$metric" '{name:"Boiler HTML",description:"Weekly page",format:"html",
  emailRecipients:["admin"],htmlFileName:"boiler",reportTitle:"Boiler <week>",sections:[
  {sectionType:"text",sectionTitle:"Notes",textContent:"a < b & c",marginTop:"2rem",marginBottom:"8px"},
  {sectionType:"table",sectionTitle:"Readings",tableTimeRangeType:"duration",tableTimeRangeDuration:"1h",
   tableAggregationWindow:"15m",tableMetrics:$m,tableSummary:true},
  {sectionType:"chart",sectionTitle:"Trend",chartType:"line",chartTimeRangeType:"duration",chartTimeRangeDuration:"1h",
   chartAggregationWindow:"15m",chartMetrics:$m,chartHeight:300,chartTitle:"Boiler temp",chartYAxisLabel:"C",chartSummary:true}]}')
for pair in "csvReport 13 $csv_options" "htmlReport 14 $html_options"; do
  read -r name kind options <<<"$pair"
  req POST /v1/rules/action "$(jq -c -n --arg n "$name" --argjson k "$kind" --arg o "$options" \
    '{name:$n,kind:$k,options:$o,is_next:false,next_id:""}')"
  check "$name action created" 200 "$STATUS"
  id=$(jq -r . <<<"$BODY")
  req POST "/v1/rules/trigger/$rule/action/$id"
  check "$name attached" 200 "$STATUS"
done
req POST /v1/rules/action "$(jq -c -n '{name:"bad",kind:13,options:"{\"name\":\"x!\",\"format\":\"csv\",\"emailRecipients\":[]}",is_next:false,next_id:""}')"
contains "options failing the schema are refused" "Report Name has invalid format" "$BODY"

req POST "/v1/data/for/boiler?temp=150"
if wait_for "[ -s boiler.csv ] && [ -s boiler.html ]" 30; then ok "both reports saved"; else fail "no reports: $(tail -5 run.log)"; fi
check "CSV header" "Timestamp,boiler.temp" "$(head -1 boiler.csv)"
rows=$(tail -n +2 boiler.csv | cut -d, -f2 | tr '\n' ' ')
contains "CSV rows 20, 21, 22" "20 21 22" "$rows"
if tail -n +2 boiler.csv | head -1 | grep -qE '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}[+-][0-9]{4},'; then
  ok "CSV times with a four-digit offset"
else
  fail "CSV times: $(head -3 boiler.csv)"
fi
check "file mode" 644 "$(stat -c %a boiler.csv)"
page=$(cat boiler.html)
contains "title escaped" "<title>Boiler &lt;week&gt;</title>" "$page"
contains "text escaped" "a &lt; b &amp; c" "$page"
contains "margins with their units" "margin-top: 2rem; margin-bottom: 8px;" "$page"
contains "table column" "boiler.temp (none)" "$page"
contains "table value" ">20.00</td>" "$page"
contains "summary" "Aggregation Summary" "$page"
contains "chart canvas" '<canvas id="chart_' "$page"
contains "chart library from the configured base" "http://127.0.0.1:$cdn_port/npm/chart.js" "$page"

# The page as a person sees it.
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -n "$browser" ] && [ -n "$chartjs" ]; then
  timeout 60 "$browser" --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=1200,1400 \
    --virtual-time-budget=5000 --screenshot="$APP/boiler.png" "file://$APP/boiler.html" > chromium.log 2>&1
  if [ -s boiler.png ]; then ok "page screenshot taken"; else fail "no screenshot: $(tail -3 chromium.log)"; fi
  grep -q "GET /npm/chart.js" cdn.log && ok "the page loaded Chart.js from the base" || fail "Chart.js not loaded: $(cat cdn.log)"
  [ -n "${REPORTS_SCREENSHOT:-}" ] && cp boiler.png "$REPORTS_SCREENSHOT"
else
  fail "chromium or libjs-chart.js is not installed"
fi

# Without the variable the reports are mailed.
kill -TERM $pid; wait $pid 2>/dev/null
if ! /usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null; then
  fail "python3-aiosmtpd is not installed"
  e2e_done
  exit
fi
smtp_port=$(test_port)
mkdir -p mails
/usr/bin/python3 "$smtpd" --outdir mails --port "$smtp_port" > smtpd.out 2>smtpd.log &
smtpd_pid=$!
wait_for "[ -s smtpd.out ]" 20 || fail "mail server did not start: $(cat smtpd.log)"
rm -f boiler.csv boiler.html
if start_vaxo env -u TR_SAVE_REPORT_TO_DISK; then ok "server answers again"; else fail "server did not restart"; e2e_done; exit; fi
req POST /users/signin '{"id":"admin","password":"adminpw1"}'
TOKEN=$(jq -r '.payload.token // .token // empty' <<<"$BODY")
req PUT /v1/users/update '{"id":"admin","role":1,"email":"ops@example.org"}'
check "administrator's address" 200 "$STATUS"
req GET /v1/config/notification
req PUT /v1/config/notification "{\"emailConfig\":{\"protocol\":\"smtp\",\"serverAddress\":\"127.0.0.1\",\"serverPort\":$smtp_port,\"senderMail\":\"vaxo@example.org\",\"senderPassword\":\"\",\"firedStateTimeout\":300},\"maxRetries\":1}"
check "mail settings stored" 200 "$STATUS"

req POST "/v1/data/for/boiler?temp=151"
if wait_for "[ \$(ls mails/*.eml 2>/dev/null | wc -l) -ge 2 ]" 60; then ok "both reports mailed"; else fail "mails: $(ls mails) $(tail -5 run.log)"; fi
parts=$(for f in mails/*.eml; do /usr/bin/python3 - "$f" <<'PY'
import email, sys
m = email.message_from_binary_file(open(sys.argv[1], "rb"))
print("SUBJECT", m["Subject"])
for part in m.walk():
    if part.get_filename():
        print("ATTACHMENT", part.get_filename(), part["Content-Type"])
    elif part.get_content_type() == "text/html":
        print("BODY", part.get_payload(decode=True).decode().replace("\n", " "))
PY
done)
contains "CSV attachment" "ATTACHMENT boiler.csv text/csv; charset=UTF-8" "$parts"
contains "HTML attachment" "ATTACHMENT boiler.html text/html" "$parts"
contains "subject names the report" "Trellivox VAXO Report for 'Boiler CSV'" "$parts"
contains "summary table in the CSV mail" "boiler.temp" "$(grep '^BODY' <<<"$parts" | grep -i 'Aggregation Summary')"
# The CSV mail's description line: its labels bold, no Markdown asterisks left in it.
line=$(grep '^BODY' <<<"$parts" | grep -o '<dt><b>Description</b>.*Window Duration[^<]*<[^<]*<[^<]*')
contains "the CSV mail's labels in bold" "Boiler temperatures<br><b>Time Range</b>: " "$line"
contains "the window's label in bold" "<br><b>Aggregation Window Duration</b>: " "$line"
check "recipient" '["ops@example.org"]' "$(jq -c .to mails/1.json 2>/dev/null)"

[ -f boiler.csv ] && fail "a file was written without the variable" || ok "no file without the variable"
kill -TERM $pid; wait $pid 2>/dev/null
kill -TERM $smtpd_pid $cdn_pid 2>/dev/null; wait $smtpd_pid $cdn_pid 2>/dev/null
e2e_done
