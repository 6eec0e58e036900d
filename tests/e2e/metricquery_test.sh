#!/usr/bin/env bash
# The metric API's reads as an outside client uses them: readings written through POST /v1/data, then
# queried through POST /v1/query (latest values, memory and history rows and columns, filters,
# aggregation, the device-by-metric table, the validation texts) and listed through GET /v1/metrics and
# GET /v1/nodes, all without a token; the data listener's /api/v2 routes answer the same.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

e2e_app metricquery
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"
data="http://127.0.0.1:$DAPI_PORT"
# One query as a client sends it (no token): query URL BODY. Sets STATUS and BODY. Each request has a
# bound, so that one never answered fails its check instead of the whole test's time.
query() {
  STATUS=$(curl -s -m 30 -o "$WORK/body" -w '%{http_code}' -X POST "$1" -H 'Content-Type: application/json' --data "$2")
  BODY=$(cat "$WORK/body")
}
get() {
  STATUS=$(curl -s -m 30 -o "$WORK/body" -w '%{http_code}' "$base$1")
  BODY=$(cat "$WORK/body")
}

./vaxo -noshell > run.log 2>&1 &
if wait_for "curl -sf $base/onboarding" "$START_WAIT"; then ok "server answers"; else fail "server did not start: $(cat run.log)"; e2e_done; exit; fi
if wait_for "curl -s -o /dev/null $data/api/v2/nodes" 10; then ok "data listener answers"; else fail "no data listener: $(cat run.log)"; fi

now=$(date +%s%3N)
t1=$((now - 2000))
t2=$((now - 1000))
query "$base/v1/data" "{\"dataFormat\":\"datapoint\",\"data\":[{\"metric\":\"/m1/t\",\"timestamp\":$t1,\"value\":10},
  {\"metric\":\"/m1/t\",\"timestamp\":$t2,\"value\":30},{\"metric\":\"/m1/s\",\"timestamp\":$t2,\"value\":\"x\"}]}"
check "readings written" '200 {"status":"success","message":"Data Sent Successfully"}' "$STATUS $BODY"

latest='{"metrics":["/m1/t"],"queryType":"latest","dataFormat":"datapoint"}'
want_latest="{\"data\":[{\"metric\":\"/m1/t\",\"timestamp\":$t2,\"value\":30}]}"
if wait_for 'query "$base/v1/query" "$latest"; [ "$BODY" = "$want_latest" ]' 10; then ok "latest data point"; else fail "latest: [$STATUS $BODY]"; fi
query "$data/api/v2/query" "$latest"
check "latest on the data listener" "200 $want_latest" "$STATUS $BODY"
query "$data/api/v2/get/data" "$latest"
check "latest on the data listener's get/data" "200 $want_latest" "$STATUS $BODY"

# The memory rows hold both readings of /m1/t once the second is cached.
cols='{"metrics":["/m1/t"],"queryType":"memory","dataFormat":"columns"}'
if wait_for 'query "$base/v1/query" "$cols"; [ "$(jq -c .data <<<"$BODY")" = "[[10,30]]" ]' 10; then
  ok "memory columns"
else
  fail "memory columns: [$STATUS $BODY]"
fi
check "memory column times" "[$t1,$t2]" "$(jq -c .timestamps <<<"$BODY")"
query "$base/v1/query" '{"metrics":["/m1/t","/m1/s"],"queryType":"memory","dataFormat":"rows","aggregation":{"type":"count","interval":"1d"}}'
check "daily counts sum to 2" "200 2" "$STATUS $(jq '[.data[][1] // 0] | add' <<<"$BODY")"
query "$base/v1/query" '{"metrics":["/m1/t"],"queryType":"memory","dataFormat":"rows","filters":{"expressions":["metric('"'"'/m1/t'"'"') > 20"]}}'
check "filter keeps one row" "200 [[$t2,30]]" "$STATUS $(jq -c .data <<<"$BODY")"
query "$base/v1/query" '{"metrics":["/m1/t"],"queryType":"memory","dataFormat":"rows","limit":1}'
check "paged memory rows" "200 [[$t1,10]] $t1 1" "$STATUS $(jq -c .data <<<"$BODY") $(jq .cursor <<<"$BODY") $(jq .count <<<"$BODY")"
# A filtered page that keeps nothing still carries the cursor while rows remain unread.
filtered='"metrics":["/m1/t"],"queryType":"memory","dataFormat":"rows","limit":1,"filters":{"expressions":["metric('"'"'/m1/t'"'"') > 20"]}'
query "$base/v1/query" "{$filtered}"
check "filtered first page" "200 [] $t1 0" "$STATUS $(jq -c .data <<<"$BODY") $(jq .cursor <<<"$BODY") $(jq .count <<<"$BODY")"
query "$base/v1/query" "{$filtered,\"cursor\":$t1}"
check "filtered last page" "200 [[$t2,30]] null 1" "$STATUS $(jq -c .data <<<"$BODY") $(jq .cursor <<<"$BODY") $(jq .count <<<"$BODY")"

# History: the store's writer is asynchronous, so wait until both rows are there.
hist="{\"metrics\":[\"/m1/t\",\"/m1/s\"],\"queryType\":\"history\",\"dataFormat\":\"rows\",\"timeRange\":{\"startTimestamp\":$((now - 60000)),\"endTimestamp\":$((now + 60000))}}"
want_hist="[[$t1,10,null],[$t2,30,\"x\"]]"
if wait_for 'query "$base/v1/query" "$hist"; [ "$(jq -c .data <<<"$BODY")" = "$want_hist" ]' 20; then
  ok "history rows"
else
  fail "history rows: [$STATUS $BODY]"
fi

# Paged history as a client pages it: follow the cursor until none comes back. Six rows of /p1/a, three of
# them with /p1/b too; every page holds at most the limit of rows, each with both series, and the pages
# join to the unpaged rows, oldest or newest first.
pts=""
for i in 0 1 2 3 4 5; do
  t=$((now - 3000 + i * 500))
  pts+="{\"metric\":\"/p1/a\",\"timestamp\":$t,\"value\":$i},"
  if [ $((i % 2)) -eq 0 ]; then pts+="{\"metric\":\"/p1/b\",\"timestamp\":$t,\"value\":$((i * 10))},"; fi
done
query "$base/v1/data" "{\"dataFormat\":\"datapoint\",\"data\":[${pts%,}]}"
check "paged readings written" '200' "$STATUS"
paged="\"metrics\":[\"/p1/a\",\"/p1/b\"],\"queryType\":\"history\",\"dataFormat\":\"rows\",\"timeRange\":{\"startTimestamp\":$((now - 60000)),\"endTimestamp\":$((now + 60000))}"
if wait_for 'query "$base/v1/query" "{$paged}"; [ "$(jq ".data | length" <<<"$BODY")" = 6 ]' 20; then
  ok "six history rows"
else
  fail "six history rows: [$STATUS $BODY]"
fi
# follow URL LIMIT SORT: the rows of every page joined, or what went wrong. One jq a page judges the page
# and joins its rows: a process costs a busy machine a good part of a second.
follow() {
  local cursor="" rows="[]" pages=0 verdict next
  while :; do
    query "$1" "{$paged,\"limit\":$2,\"sort\":\"$3\"${cursor:+,\"cursor\":$cursor}}"
    verdict=bad next=""
    if [ "$STATUS" = 200 ]; then
      { read -r verdict; read -r next; } < <(jq -r --argjson r "$rows" --argjson limit "$2" '
        (.data | length) as $n
        | if $n < 1 or $n > $limit then "bad"
          elif ([.data[] | length] | unique) != [3] then "short"
          elif .cursor != null and .cursor != .data[-1][0] then "cursor"
          else "ok:\(.cursor // "")", ($r + .data | tojson) end' <<<"$BODY" 2>/dev/null)
    fi
    case $verdict in
      ok:*) rows=$next cursor=${verdict#ok:} ;;
      short) echo "short row: $BODY"; return ;;
      cursor) echo "cursor $(jq -r .cursor <<<"$BODY") is not the last row: $BODY"; return ;;
      *) echo "bad page: $STATUS $BODY"; return ;;
    esac
    [ -z "$cursor" ] && break
    pages=$((pages + 1))
    [ "$pages" -le 6 ] || { echo "the cursor never ends: $BODY"; return; }
  done
  echo "$rows"
}
for sort in asc desc; do
  query "$base/v1/query" "{$paged,\"sort\":\"$sort\"}"
  want=$(jq -c .data <<<"$BODY")
  for url in "$base/v1/query" "$data/api/v2/query" "$data/api/v2/get/data"; do
    for limit in 1 2 4; do
      check "pages of $limit, $sort, on /${url#http://127.0.0.1:*/}" "$want" "$(follow "$url" "$limit" "$sort")"
    done
  done
done

table='{"queryType":"latest","dataFormat":"table","nodes":["m1"],"metricNames":["t","s"]}'
query "$base/v1/query" "$table"
check "table row" '200 [["m1",30,"x"]] 1' "$STATUS $(jq -c .data <<<"$BODY") $(jq .total <<<"$BODY")"
check "table times" "[[\"\",$t2,$t2]]" "$(jq -c '.metadata[0].timestamps' <<<"$BODY")"

# Refusals, exactly.
query "$base/v1/query" '{"queryType":"history","dataFormat":"table","nodes":["m1"],"metricNames":["t"]}'
check "table of history" '400 {"status":"error","error":"table format only supports '"'"'latest'"'"' queryType"}' "$STATUS $BODY"
query "$base/v1/query" '{"metrics":["/m1/t"],"queryType":"memory","dataFormat":"rows","aggregation":{"type":"sum","interval":"s"}}'
check "interval s" '400 {"status":"error","error":"invalid aggregation interval: invalid interval format: s"}' "$STATUS $BODY"
query "$base/v1/query" '{"metrics":["/m1/t"],"queryType":"history","dataFormat":"rows","timeRange":{"startTimestamp":5,"endTimestamp":5}}'
check "empty range" '400 {"status":"error","error":"start timestamp must be before end timestamp"}' "$STATUS $BODY"
STATUS=$(curl -s -o "$WORK/body" -w '%{http_code}' -X POST "$base/v1/query" -H 'Content-Type: text/plain' --data "$latest")
check "not JSON" '400 {"status":"error","error":"Invalid request format"}' "$STATUS $(cat "$WORK/body")"

# Listings.
get "/v1/metrics?devices=m1"
check "metrics of m1" "200 2" "$STATUS $(jq .total <<<"$BODY")"
get "/v1/metrics?devices=m1&type=number"
check "number metrics" '200 ["/m1/t"]' "$STATUS $(jq -c '[.metrics[].path]' <<<"$BODY")"
get "/v1/metrics?limit=x"
check "bad limit" '400 {"status":"error","error":"Invalid limit parameter"}' "$STATUS $BODY"
get "/v1/nodes"
check "nodes" '200 true' "$STATUS $(jq '.nodes | index("m1") != null' <<<"$BODY")"
get "/v1/nodes?nodes=m1"
check "records of m1" '200 ["m1"] 2' "$STATUS $(jq -c keys <<<"$BODY") $(jq '.m1 | length' <<<"$BODY")"
STATUS=$(curl -s -o "$WORK/body" -w '%{http_code}' "$data/api/v2/metrics?devices=m1")
check "metrics on the data listener" "200 2" "$STATUS $(jq .total "$WORK/body")"

kill -TERM %1; wait
e2e_done
