#!/usr/bin/env bash
# History storage through the running server: the history settings round-trip, the error list, the
# data-folder listing of the metrics tree, deletion refused outside the data folder, the export.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

e2e_app storage
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"

./vaxo -noshell > run.log 2>&1 &
if wait_for "curl -sf $base/onboarding" "$START_WAIT"; then ok "server answers"; else fail "server did not start: $(cat run.log)"; e2e_done; exit; fi
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")

req GET /v1/datastore/config
check "history settings answer" 200 "$STATUS"
req POST /v1/datastore/config '{"maxDays":30}'
check "history settings changed" 200 "$STATUS"
req GET /v1/datastore/config
check "change read back" 30 "$(jq .maxDays <<<"$BODY")"
req POST /v1/datastore/config '{"advanceSettings":{"flushInterval":"1ms"}}'
check "a setting the store refuses changes nothing" 500 "$STATUS"
req GET /v1/datastore/config
check "still the last good settings" 30 "$(jq .maxDays <<<"$BODY")"

req GET /v1/datacache/read/errors
check "error list answers" 200 "$STATUS"

# A reading reaches the hour files; the listing shows the metrics tree.
req POST "/v1/data/for/boiler?temp=21.5"
wait_for "find . -path '*/metrics/*/boiler/*.csv' | xargs -r grep -q 'temp,21.5'" 20
req GET /v1/storage/data/directories
check "metrics tree listed" 200 "$STATUS"
contains "listing names the source" '"boiler"' "$BODY"

# Deleting something outside the data folder is refused; the file stays.
mkdir -p "$WORK/outside" && echo keep > "$WORK/outside/victim.txt"
req DELETE /v1/storage/data/directories "[{\"name\":\"x\",\"context\":{\"absPath\":\"$WORK/outside\"}}]"
check "deletion outside the data folder refused" 500 "$STATUS"
if [ -f "$WORK/outside/victim.txt" ]; then ok "file outside kept"; else fail "file outside deleted"; fi

now=$(date -u +%Y-%m-%d:%H:%M)
from=$(date -u -d '-10 minutes' +%Y-%m-%d:%H:%M)
req POST /v1/storage/data/export/temp "{\"from\":\"$from\",\"to\":\"$now\"}"
check "export answers" 200 "$STATUS"

kill -TERM %1; wait
e2e_done
