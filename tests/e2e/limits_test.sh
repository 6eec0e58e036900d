#!/usr/bin/env bash
# Limits through the running server: an oversized body, header, query string, JSON nesting, condition
# text and expression text each get a clear refusal (status and message), and the server keeps serving
# after every one.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

e2e_app limits
cd "$APP" || exit 1
export TMPDIR="$APP"
base="http://127.0.0.1:$WEB_PORT"

./vaxo -noshell > run.log 2>&1 &
pid=$!
if wait_alive "$START_WAIT"; then ok "server answers"; else fail "server did not start: $(tail -20 run.log)"; e2e_done; exit 1; fi
req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
TOKEN=$(jq -r .payload.token <<<"$BODY")

# The inputs, as files.
python3 - "$WORK" <<'PY'
import sys
w = sys.argv[1]
open(f"{w}/big-body", "wb").write(b"{" + b" " * (33 << 20) + b"}")
deep = "[" * 200000 + "]" * 200000
open(f"{w}/deep-data", "w").write('{"dataFormat":"datapoint","data":' + deep + "}")
open(f"{w}/deep-device", "w").write('{"deviceId":"d","metrics":' + "{\"a\":" * 100000 + "1" + "}" * 100000 + "}")
cond = " && ".join(["[/boiler/temp] > 20"] * 5000)
open(f"{w}/long-condition", "w").write("condition=" + cond.replace("&", "%26").replace(" ", "+"))
open(f"{w}/long-trigger", "w").write('{"name":"t","isConditionValid":true,"condition":"' + cond + '"}')
expr = " + ".join(["value"] * 20000)
open(f"{w}/long-expression", "w").write('{"transformType":"compute","config":{"name":"c","description":"d","expression":"' +
                                        expr + '","nodeID":"n","metric":"m"}}')
PY

# A request written by hand, for what curl will not send: raw NAME HEAD-LINE EXTRA-HEADER-BYTES.
# The request line or a header is padded to the given size.
raw() {
  python3 - "$WEB_PORT" "$1" "$2" "$WORK/body" <<'PY'
import socket, sys
port, where, size, out = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
if where == "query":
    req = b"GET /oeminfo?filter=" + b"q" * size + b" HTTP/1.1\r\nHost: x\r\n\r\n"
else:
    req = b"GET /isalive HTTP/1.1\r\nHost: x\r\nX-Filler: " + b"a" * size + b"\r\n\r\n"
s = socket.create_connection(("127.0.0.1", port), timeout=30)
try:
    s.sendall(req)
except OSError:
    pass  # the server may answer and close before it has read everything
data = b""
try:
    while chunk := s.recv(65536):
        data += chunk
except OSError:
    pass
head, _, body = data.partition(b"\r\n\r\n")
open(out, "wb").write(body)
print(head.split(b" ")[1].decode() if head.startswith(b"HTTP/") else "000")
PY
}

send() {
  local method=$1 path=$2
  shift 2
  if [ "$method" = RAW ]; then
    STATUS=$(raw "$path" "$1")
  else
    local args=(-s -o "$WORK/body" -w '%{http_code}' -X "$method" -H "Authorization: Bearer $TOKEN")
    STATUS=$(curl "${args[@]}" "$@" "$base$path")
  fi
  BODY=$(head -c 300 "$WORK/body")
}
json=(-H 'Content-Type: application/json')
form=(-H 'Content-Type: application/x-www-form-urlencoded')
# limit | status | text the body holds | method | path | curl arguments (RAW: what to pad and by how much)
while IFS='|' read -r name want_status want_text method path args; do
  [ -z "$name" ] && continue
  eval "extra=($args)"
  send "$method" "$path" "${extra[@]}"
  if [ "$STATUS" = "$want_status" ] && [[ "$BODY" == *"$want_text"* ]]; then
    ok "$name: $STATUS $BODY"
  else
    fail "$name: want $want_status with [$want_text], got $STATUS [$BODY]"
  fi
  curl -sf "$base/isalive" > /dev/null || { fail "server gone after $name: $(tail -20 run.log)"; break; }
done <<'TABLE'
body over 32 MiB|413|Request Entity Too Large|POST|/v1/data|"${json[@]}" --data-binary @"$WORK/big-body"
header over 1 MiB|431|Request Header Fields Too Large|RAW|header|$((1100 << 10))
query string over 1 MiB|431|Request Header Fields Too Large|RAW|query|$((1100 << 10))
JSON nested 200000 deep, open write route|400|Invalid request format|POST|/v1/data|"${json[@]}" --data-binary @"$WORK/deep-data"
JSON nested 100000 deep, device settings|400|nested deeper than 64 levels|POST|/v1/device|"${json[@]}" --data-binary @"$WORK/deep-device"
condition text of 100 kB, validated|500|false|POST|/v1/rules/validate/expression|"${form[@]}" --data-binary @"$WORK/long-condition"
condition text of 100 kB, in a trigger|500|Error adding trigger|POST|/v1/rules/trigger|"${json[@]}" --data-binary @"$WORK/long-trigger"
expression text of 160 kB, in a transform|400|Expression must not exceed 256 characters|POST|/v1/transforms|"${json[@]}" --data-binary @"$WORK/long-expression"
TABLE

req GET /v1/rules/trigger
check "no trigger was stored" "[]" "$(jq -c '[.[]?]' <<<"$BODY")"
kill -TERM "$pid"; wait "$pid"
e2e_done
