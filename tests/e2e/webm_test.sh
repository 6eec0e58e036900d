#!/usr/bin/env bash
# The web server as browsers and REST clients meet it: liveness, the single-page fallback, the token
# check, cross-origin preflight, compression, the static folders, the certificate uploads, the switch to
# HTTPS through the restart route, and the shutdown route.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

e2e_app webm >/dev/null
app="$WORK/webm"
cd "$app" || exit 1
export TMPDIR="$app"

./vaxo -noshell > run.log 2>&1 &
pid=$!
base="http://127.0.0.1:$WEB_PORT"
if wait_alive "$START_WAIT"; then ok "started"; else fail "did not start"; cat run.log; e2e_done; exit 1; fi

# Liveness, open and behind the token.
check "isalive" '{"ServerStatus":true,"Build":"ec53871c-0003","UsersCount":0} 200' \
  "$(curl -s -w ' %{http_code}' $base/isalive)"
contains "isalive is JSON" "Content-Type: application/json; charset=UTF-8" "$(curl -s -i $base/isalive)"
check "isalive under /v1 needs a token" '{"message":"missing or malformed jwt"} 400' \
  "$(curl -s -w ' %{http_code}' $base/v1/isalive)"

# Any other page is the web UI's index page.
index=$(curl -s $base/)
contains "index page is HTML" "<html" "$index"
check "a deep link gets the index page" "$index" "$(curl -s $base/any/page)"
contains "index page type" "Content-Type: text/html; charset=UTF-8" "$(curl -s -i $base/any/page)"

# Tokens: none, forged, expired, unsigned.
b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
sign() { printf '%s' "$1" | openssl dgst -sha256 -hmac "$2" -binary | b64url; }
now=$(date +%s)
hdr=$(printf '{"alg":"HS256","typ":"JWT"}' | b64url)
good_claims=$(printf '{"exp":%d,"iat":%d,"id":"admin","role":true}' $((now + 3600)) "$now" | b64url)
old_claims=$(printf '{"exp":%d,"iat":%d,"id":"admin","role":true}' $((now - 3600)) $((now - 7200)) | b64url)
none_hdr=$(printf '{"alg":"none","typ":"JWT"}' | b64url)
check "no token" '{"message":"missing or malformed jwt"} 400' "$(curl -s -w ' %{http_code}' $base/v1/devices)"
for t in "$hdr.$good_claims.$(sign "$hdr.$good_claims" guessed-key)" \
         "$hdr.$old_claims.$(sign "$hdr.$old_claims" guessed-key)" \
         "$none_hdr.$good_claims."; do
  check "refused token ${t:0:12}..." '{"message":"invalid or expired jwt"} 401' \
    "$(curl -s -w ' %{http_code}' -H "Authorization: Bearer $t" $base/v1/devices)"
done

# A real token: the first account signs up.
signup=$(curl -s -X POST -H 'Content-Type: application/json' -d '{"id":"admin","password":"secret-pw-1"}' \
  $base/users/signup)
token=$(printf '%s' "$signup" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
if [ -n "$token" ]; then ok "signed up"; else fail "no token in [$signup]"; fi
auth="Authorization: Bearer $token"
check "devices with the token" '[] 200' "$(curl -s -w ' %{http_code}' -H "$auth" $base/v1/devices)"
check "the account is counted" '{"ServerStatus":true,"Build":"ec53871c-0003","UsersCount":1}' \
  "$(curl -s -H "$auth" $base/v1/isalive)"
check "unknown path under /v1" '{"message":"Not Found"} 404' \
  "$(curl -s -w ' %{http_code}' -H "$auth" $base/v1/nothing/here)"
# A path that exists under another method: 405 with the methods it has.
check "DELETE /v1/devices" '{"message":"Method Not Allowed"} 405' \
  "$(curl -s -w ' %{http_code}' -X DELETE -H "$auth" $base/v1/devices)"
contains "405 names the allowed methods" "Allow: GET" "$(curl -s -i -X DELETE -H "$auth" $base/v1/devices)"
# A handler's Connection: close reaches the client, and the server closes after the answer.
for route in "POST /v1/data/for/probe?x=1" "GET /v1/dashboards"; do
  set -- $route
  verbose=$(curl -sv -X "$1" -H "$auth" "$base$2" 2>&1)
  contains "$route answers Connection: close" "< Connection: close" "$verbose"
  contains "$route: the server closes the connection" "Closing connection" "$verbose"
done

# Cross-origin preflight.
pre=$(curl -s -i -X OPTIONS -H 'Origin: http://ui.example' -H 'Access-Control-Request-Method: PUT' $base/v1/devices)
contains "preflight answered" "HTTP/1.1 204" "$pre"
contains "preflight origin" "Access-Control-Allow-Origin: *" "$pre"
contains "preflight methods" "Access-Control-Allow-Methods: GET,HEAD,PUT,PATCH,POST,DELETE" "$pre"
contains "preflight headers" "Access-Control-Allow-Headers: Origin,Content-Type,Accept" "$pre"

# Compression on the routes that carry it, and only there.
gz=$(curl -s --compressed -D - -o body.json -H "$auth" $base/v1/rlog/westore)
contains "gzip route compresses" "Content-Encoding: gzip" "$gz"
contains "gzip route varies" "Vary: Accept-Encoding" "$gz"
body=$(cat body.json)
if [[ "$body" == "["* || "$body" == "null" ]]; then ok "gzip body decodes to JSON"; else fail "gzip body [$body]"; fi
plain=$(curl -s --compressed -D - -o /dev/null -H "$auth" $base/v1/rlog/westore/stats)
if [[ "$plain" != *"Content-Encoding"* ]]; then ok "other routes are not compressed"; else fail "stats compressed"; fi

# The static folders keep requests inside.
echo "outside the application folder" > "$WORK/outside.txt"
check "/static/.. stays inside" "404" "$(curl -s --path-as-is -o /dev/null -w '%{http_code}' $base/static/../../outside.txt)"
check "/resources/%2e%2e stays inside" "404" \
  "$(curl -s --path-as-is -o /dev/null -w '%{http_code}' -H "$auth" $base/resources/%2e%2e/outside.txt)"
check "/resources needs a token" "400" "$(curl -s -o /dev/null -w '%{http_code}' $base/resources/trvaxo.toml)"
check "/resources serves the application folder" "$(cat trvaxo.toml)" "$(curl -s -H "$auth" $base/resources/trvaxo.toml)"
contains "/static serves the web UI" "200" "$(curl -s -o /dev/null -w '%{http_code}' $base/static/style.css)"
# The page names the UI's files under this build's version: compressed on the wire, the same bytes once
# decoded, kept for a year, and a held tag is answered 304.
css=$(curl -s $base/ | grep -o '/static/v-[0-9a-f]*/style.css')
contains "the page names a versioned style sheet" "/static/v-" "$css"
hdr=$(curl -s --compressed -D - -o style.css "$base$css")
contains "versioned file compressed" "Content-Encoding: gzip" "$hdr"
contains "versioned file kept for a year" "Cache-Control: public, max-age=31536000, immutable" "$hdr"
check "compressed file decodes to the file" "$(curl -s $base/static/style.css)" "$(cat style.css)"
etag=$(printf '%s' "$hdr" | sed -n 's/^ETag: \(.*\)\r$/\1/p')
check "held tag answered 304" "304" "$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: $etag" "$base$css")"

# A throwaway key pair, uploaded, then the switch to HTTPS.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout tls.key -out tls.crt -days 1 \
  -subj /CN=localhost >/dev/null 2>&1
check "certificate upload" '"Upload certificate successful"' \
  "$(curl -s -H "$auth" -F 'file=@tls.crt;filename=../../site.crt' $base/v1/webm/cert)"
check "key upload" '"Upload key successful"' "$(curl -s -H "$auth" -F 'file=@tls.key;filename=site.key' $base/v1/webm/key)"
check "uploaded certificate is private" 600 "$(stat -c %a certificates/webm/site.crt)"
if [ ! -e "$WORK/site.crt" ]; then ok "folder parts of the upload name dropped"; else fail "upload left its folder"; fi
check "restart without secure" '{"message":"Internal Server Error"} 500' \
  "$(curl -s -w ' %{http_code}' -X POST -H "$auth" $base/v1/webm/restart)"
check "restart answers first" '"Restart Management interface successful" 200' \
  "$(curl -s -w ' %{http_code}' -X POST -H "$auth" "$base/v1/webm/restart?secure=true")"
tls="https://127.0.0.1:$WEB_PORT"
if wait_for "curl -ksf $tls/isalive" 30; then ok "serves HTTPS after the restart"; else fail "no HTTPS"; fi
check "TLS information" '{"isSSL":true, "certPath":"site.crt", "keyPath":"site.key"}' \
  "$(curl -ks -H "$auth" $tls/v1/webm/sslinfo)"
if curl -s -o /dev/null $base/isalive; then fail "plain HTTP still answers"; else ok "plain HTTP is gone"; fi

# The shutdown route ends the process with status 1 after the stop sequence.
curl -ks -o /dev/null -X POST -H "$auth" $tls/v1/shutdown
wait $pid
check "shutdown ends with status 1" 1 $?

e2e_done
