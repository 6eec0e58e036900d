#!/usr/bin/env bash
# Profile packages through the running server: the listing with the built-in packages and a stored TOML
# package, showing one, applying with the simulator started, renames on a second application, the set-up
# state, and the shell's profile commands.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

e2e_app profiles
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"

./vaxo -noshell > run.log 2>&1 &
pid=$!
if wait_for "curl -sf $base/onboarding" "$START_WAIT"; then ok "server answers"; else fail "server did not start: $(cat run.log)"; e2e_done; exit; fi
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")

req GET /v1/profiles
check "three built-in packages" \
  'Environment_Snapshot internal {"dashboards":2,"rules":0,"data_collectors":0,"transforms":3}
Machine_Health_Status internal {"dashboards":2,"rules":0,"data_collectors":0,"transforms":3}
Utility_Process_Flow internal {"dashboards":2,"rules":0,"data_collectors":0,"transforms":3}' \
  "$(jq -r '.profiles[] | "\(.profile_id) \(.source) \(.resources | tojson)"' <<<"$BODY")"
req GET /v1/profiles/Environment_Snapshot.trx
check "show a package" '200 TRELLIVOX_APP_PROFILE Environment Snapshot 5' \
  "$STATUS $(jq -r '"\(.header.magic) \(.header.name) \(.resources | length)"' <<<"$BODY")"
headers=$(curl -s -D - -o /dev/null -H "Authorization: Bearer $TOKEN" "$base/v1/profiles")
if grep -qi '^connection: close' <<<"$headers"; then ok "listing closes the connection"; else
  fail "no Connection: close: $(tr -d '\r' <<<"$headers" | head -5)"; fi
req GET /v1/profiles/onboarding
check "set-up state at first" '200 {"state":"not_initialized"}' "$STATUS $BODY"
req GET /v1/profiles/missing
check "unknown package" '404 {"error":"profile not found: missing"}' "$STATUS $BODY"

req POST /v1/profile '{"profile_id":"Environment_Snapshot","include_types":["dashboard","rule","data_collector","transform"],"simulator_settings":{"status":true,"frequency":"1s"}}'
check "apply the built-in package" '200 {"success":true,"applied":{"dashboards":2,"transforms":3},"renamed":[],"errors":[]}' \
  "$STATUS $BODY"
req GET /v1/dashboards
check "package dashboards first" '["Environment Snapshot","Metrics Logs","Grid Dashboard"]' "$(jq -c '[.[].name]' <<<"$BODY")"
heat() {
  req GET /v1/dashboard/data/vSensor/heat_index
  jq -e '(.Val | type) == "number"' <<<"$BODY"
}
if wait_for heat 30; then ok "heat index computed from the simulator"; else fail "no heat index: $BODY"; fi
req GET /v1/simulator/status
check "simulator runs at 1s" 'true 1s' "$(jq -r '"\(.running) \(.frequency)"' <<<"$BODY")"

# A stored TOML package: listed first, as "external".
mkdir -p profiles/barpkg
cat > profiles/barpkg/profile.trx <<'TOML'
[header]
magic = "TRELLIVOX_APP_PROFILE"
version = 1
profile_id = "barpkg"
name = "Bar package"
target_app = "VAXO"
tags = ["test"]

[[directory]]
id = "d1"
type = "dashboard"
version = 1
name = "Line"

[[directory]]
id = "d2"
type = "dashboard"
version = 1
name = "line"

[[directory]]
id = "r1"
type = "rule"
version = 1
name = "Hot"

[[directory]]
id = "t1"
type = "transform"
version = 1
name = "co2_double"

[configurations]
schema = "{}"
defaults = "{}"
layout = "{}"

[[resources]]
id = "d1"
type = "dashboard"
version = 1
name = "Line"
resource = { data = '{"name":"Line","type":"grid","settings":{}}' }

[[resources]]
id = "d2"
type = "dashboard"
version = 1
name = "line"
resource = { data = '{"name":"line","type":"table","settings":{}}' }

[[resources]]
id = "r1"
type = "rule"
version = 1
name = "Hot"
resource = { data = '{"trigger":{"name":"Hot","condition":"[/vSensor/co2_ppm] > 100000","is_en":true,"isConditionValid":true},"actions":[]}' }

[[resources]]
id = "t1"
type = "transform"
version = 1
name = "co2_double"
resource = { data = "{\"transformType\":\"compute\",\"config\":{\"name\":\"co2_double\",\"expression\":\"metric('vSensor', 'co2_ppm') * 2\",\"nodeID\":\"vSensor\",\"metric\":\"co2_double\"}}" }
TOML
req GET /v1/profiles
check "stored package listed first" 'barpkg external 4' "$(jq -r '.profiles[0] | "\(.profile_id) \(.source) \(.resources.dashboards + .resources.rules + .resources.transforms)"' <<<"$BODY")"
req POST /v1/profile '{"profile_id":"barpkg"}'
check "first application" 'true [{"type":"dashboard","original":"line","applied":"line-2"}] {"dashboards":2,"rules":1,"transforms":1}' \
  "$(jq -c -r '"\(.success) \(.renamed | tojson) \(.applied | tojson)"' <<<"$BODY")"
req POST /v1/profile '{"profile_id":"barpkg"}'
check "second application renames" '[{"type":"dashboard","original":"line","applied":"line-2"},{"type":"rule","original":"Hot","applied":"Hot-2"}]' \
  "$(jq -c .renamed <<<"$BODY")"
req POST /v1/profile '{}'
check "empty request" '200 null' "$STATUS $BODY"
req POST /v1/profile '{"profile_id":"nothing"}'
check "unknown package to apply" '500 {"error":"failed to load profile nothing: profile not found: nothing"}' "$STATUS $BODY"

req POST /v1/profiles/onboarding '{"state":"Applied"}'
check "state with a capital" 400 "$STATUS"
req POST /v1/profiles/onboarding '{"state":"applied"}'
check "state applied" '200 {"state":"applied"}' "$STATUS $BODY"
req GET /v1/profiles/onboarding
check "state kept" '{"state":"applied"}' "$BODY"
req POST /v1/profile '{"simulator_settings":{"status":false}}'
check "stop the simulator" '200 null' "$STATUS $BODY"
kill -TERM $pid; wait $pid

# The shell's profile commands, scripted through a pipe.
out=$(printf 'profile list\npreviewconfig\nvalidateconfig -f barpkg/profile\napplyconfig -n Utility_Process_Flow\nyes\nprofile delete -n barpkg\nyes\nprofile delete -n Environment_Snapshot\nyes\nquit\n' |
  ENABLE_TR_CLI_COMMANDS=true timeout 120 ./vaxo 2>&1)
contains "shell lists packages" "Found 4 profile(s):" "$out"
contains "shell lists the stored package" $'\nbarpkg                    Bar package' "$out"
contains "shell previews transforms" '"transformType": "compute"' "$out"
contains "shell preview counts" $'\nResources:\n  Dashboards: 7\n' "$out"
contains "shell validates" "Validating profile: $APP/profiles/barpkg/profile.trx" "$out"
contains "shell validation verdict" $'\nProfile is valid!' "$out"
contains "shell applies" $'\n--- Apply Results ---\nStatus: Success' "$out"
contains "shell apply counts" "  transforms: 3" "$out"
contains "shell deletes" "Profile 'barpkg' deleted successfully" "$out"
contains "shell refuses a built-in" "error: failed to delete profile: cannot delete embedded profile: Environment_Snapshot" "$out"
if [ ! -e profiles/barpkg ]; then ok "stored package removed"; else fail "profiles/barpkg still there"; fi

e2e_done
