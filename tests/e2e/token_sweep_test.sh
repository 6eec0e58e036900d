#!/usr/bin/env bash
# Token sweep: every route of the running server's own route table that sits behind the token check
# answers 400 or 401 with nothing but the token check's message, never 2xx, never 500, never data, when
# called with no token, with a token signed by another key, with an expired token of the server's own key
# and with the token of a user who signed out. The table comes from the server itself (VAXO_ROUTES_FILE),
# so a route added later is swept too. The expired token is made real by moving the server's clock two
# days on (tests/e2e/clockshift.c, loaded with LD_PRELOAD).
source "$(dirname "$0")/lib.sh"
e2e_init "$@"
here=$(cd "$(dirname "$0")" && pwd)

e2e_app sweep
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"

cc -shared -fPIC -O1 -o "$WORK/clockshift.so" "$here/clockshift.c" -ldl -lpthread || { fail "clock shim"; e2e_done; exit 1; }
shift_file="$WORK/clock-shift"
set_shift() { printf '%-31s\n' "$1" | dd of="$shift_file" conv=notrunc status=none; }
set_shift 0

routes="$WORK/routes.txt"
VAXO_ROUTES_FILE="$routes" CLOCK_SHIFT_FILE="$shift_file" LD_PRELOAD="$WORK/clockshift.so" \
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}:verify_asan_link_order=0" \
  ./vaxo -noshell > run.log 2>&1 &
pid=$!
if wait_alive "$START_WAIT"; then ok "server answers"; else fail "server did not start: $(tail -20 run.log)"; e2e_done; exit 1; fi

token_routes=$(grep -cE ' (token|admin)$' "$routes")
if ((token_routes >= 100)); then ok "route table lists $token_routes token routes"; else fail "route table: [$(head -5 "$routes")]"; fi
contains "route table holds the device list" "GET /v1/devices token" "$(cat "$routes")"
contains "route table holds the open write route" "POST /v1/data open" "$(cat "$routes")"

req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
admin=$(jq -r .payload.token <<<"$BODY")
TOKEN=$admin req POST /v1/users/user '{"id":"ann","password":"annpw1","role":2}'
check "second user created" 201 "$STATUS"
req POST /users/signin '{"id":"ann","password":"annpw1"}'
signed_out=$(jq -r .token <<<"$BODY")
TOKEN=$signed_out req POST /v1/users/logout
check "signed out" 200 "$STATUS"
req POST /users/signin '{"id":"root","password":"rootpw1"}'
expired=$(jq -r .token <<<"$BODY")
TOKEN=$expired req GET /v1/user/ids
check "the token to expire works before" 200 "$STATUS"
# Two days on, the day-long token has expired; nothing else about it changed.
set_shift $((2 * 86400))
TOKEN=$expired req GET /v1/user/ids
check "the same token after two days" 401 "$STATUS"

b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
now=$(($(date +%s) + 2 * 86400))
hdr=$(printf '{"alg":"HS256","typ":"JWT"}' | b64url)
claims=$(printf '{"exp":%d,"iat":%d,"id":"root","role":true}' $((now + 3600)) "$now" | b64url)
sig=$(printf '%s' "$hdr.$claims" | openssl dgst -sha256 -hmac "$(openssl rand -hex 32)" -binary | b64url)
foreign="$hdr.$claims.$sig"

# One client with a kept-alive connection sends every request; it prints the bad answers, then the count.
result=$(python3 - "$WEB_PORT" "$routes" "$foreign" "$expired" "$signed_out" <<'PY'
import http.client, re, sys
port, routes, foreign, expired, signed_out = sys.argv[1:6]
kinds = {"none": None, "foreign-key": foreign, "expired": expired, "signed-out": signed_out}
allowed = {(400, '{"message":"missing or malformed jwt"}'), (401, '{"message":"invalid or expired jwt"}')}
conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=30)
swept = bad = 0
for line in open(routes):
    method, pattern, access = line.split()
    if access not in ("token", "admin"):
        continue
    method = "GET" if method == "*" else method
    # Parameters get a plain value; the check must answer before any handler reads them.
    path = re.sub(r"/\*$", "/x1", re.sub(r"/:[^/]+", "/x1", pattern))
    for kind, token in kinds.items():
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = "Bearer " + token
        body = None if method == "GET" else "{}"
        try:
            conn.request(method, path, body, headers)
            resp = conn.getresponse()
            status, text = resp.status, resp.read().decode("utf-8", "replace")
        except (OSError, http.client.HTTPException) as e:
            conn.close()
            resp, status, text = None, 0, str(e)
        swept += 1
        if (status, text) not in allowed:
            bad += 1
            if bad <= 10:
                print(f"{method} {pattern} with {kind} token: {status} {text[:200]}")
        if resp is not None and resp.getheader("Connection", "").lower() == "close":
            conn.close()
print(f"{swept} {bad}")
PY
)
while read -r line; do
  if [[ "$line" =~ ^[0-9]+\ [0-9]+$ ]]; then
    read -r swept bad <<<"$line"
  else
    fail "$line"
  fi
done <<<"$result"
check "every token route refused every bad token (${swept:-0} requests)" 0 "${bad:-unknown}"
if ((${swept:-0} >= 4 * token_routes)); then ok "every token route swept"; else fail "swept ${swept:-0} of $((4 * token_routes))"; fi
if curl -sf "$base/isalive" > /dev/null; then ok "server still serves"; else fail "server gone"; fi

kill -TERM "$pid"; wait "$pid"
e2e_done
