#!/usr/bin/env bash
# Accounts over the real web server: the first-run set-up creates the administrator, sign-in answers for
# wrong passwords, disabled and unknown users, the administrator-only routes, sign-out ending the token,
# and the password stored as an Argon2id hash, never in the clear.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

e2e_app users >/dev/null
app="$WORK/users"
cd "$app" || exit 1
export TMPDIR="$app"
base="http://127.0.0.1:$WEB_PORT"

# req METHOD PATH [BODY] [TOKEN]: sets STATUS and BODY.
req() {
  local args=(-s -o "$WORK/body" -w '%{http_code}' -X "$1" "$base$2")
  [ -n "${3:-}" ] && args+=(-H 'Content-Type: application/json' --data "$3")
  [ -n "${4:-}" ] && args+=(-H "Authorization: Bearer $4")
  STATUS=$(curl "${args[@]}")
  BODY=$(cat "$WORK/body")
}
json() { jq -c "$1" <<<"$BODY"; }

./vaxo -noshell > run.log 2>&1 &
pid=$!
if wait_for "curl -sf $base/onboarding" "$START_WAIT"; then ok "server answers"; else fail "server did not start: $(cat run.log)"; e2e_done; exit; fi

req GET /onboarding
check "fresh database: wizard state" 200 "$STATUS"
check "fresh database: new" true "$(json .payload.isNewDB)"
check "fresh database: administrator to create" '"create"' "$(json .payload.categories.adminUser.state)"
check "fresh database: introduction shown" '"show"' "$(json .payload.categories.introduction.state)"

# The set-up holds the administrator to the password rule and wants a login name.
for case in 'root|r|password must be at least 6 characters long' \
  '|rootpw1|Invalid user provided - a login name must not be empty or blank' \
  '   |rootpw1|Invalid user provided - a login name must not be empty or blank'; do
  IFS='|' read -r id pw message <<<"$case"
  req POST /onboarding "$(jq -c -n --arg id "$id" --arg pw "$pw" '{adminCredentials:{id:$id,password:$pw}}')"
  check "set-up refuses [$id] [$pw]" "500 410 \"$message\"" "$STATUS $(json .code) $(json .message)"
done
check "nothing created by the refused set-ups" '"create"' "$(curl -s "$base/onboarding" | jq -c .payload.categories.adminUser.state)"

req POST /onboarding '{"adminCredentials":{"id":"root","password":"rootpw1"}}'
check "set-up creates the administrator" 200 "$STATUS"
check "set-up message" '"Admin user created and signed in"' "$(json .message)"
admin=$(jq -r .payload.token <<<"$BODY")
req POST /onboarding '{"adminCredentials":{"id":"second","password":"pw"}}'
check "second set-up refused" 500 "$STATUS"
check "second set-up code" 410 "$(json .code)"
check "second set-up message" '"Only one user can signup to the software"' "$(json .message)"
req POST /users/signup '{"id":"third","password":"pw"}'
check "sign-up refused once an account exists" '400 "Only one user can signup to the software"' "$STATUS $BODY"

req GET /v1/user/ids "" "$admin"
check "set-up token accepted" '200 ["root"]' "$STATUS $BODY"

req POST /v1/users/user '{"id":"ann","password":"a","role":2}' "$admin"
check "a one-character password refused" '400 "password must be at least 6 characters long"' "$STATUS $BODY"
req POST /v1/users/user '{"id":"ann","password":"annpw1","role":2}' "$admin"
check "administrator creates a user" '201 "User created successfully"' "$STATUS $BODY"

req POST /users/signin '{"id":"ann","password":"wrong"}'
check "wrong password" '400 "Invalid password provided"' "$STATUS $BODY"
req POST /users/signin '{"id":"nobody","password":"x"}'
check "unknown user answers as a wrong password" '400 "Invalid password provided"' "$STATUS $BODY"
req POST /users/signin '{"id":"ann","password":"annpw1"}'
check "sign-in" 200 "$STATUS"
check "sign-in answer" '"loggedIn"' "$(json .status)"
ann=$(jq -r .token <<<"$BODY")

req POST /v1/users/user '{"id":"eve","password":"evepw1"}' "$ann"
check "a non-administrator cannot create users" '403 "Access denied"' "$STATUS $BODY"

req PUT /v1/users/disable/ann '{"status":false}' "$admin"
check "administrator disables a user" '200 "Operation Successful"' "$STATUS $BODY"
req GET /v1/user/ids "" "$ann"
check "disabling ends the user's token" 401 "$STATUS"
req POST /users/signin '{"id":"ann","password":"annpw1"}'
check "disabled user" '403 "Access denied"' "$STATUS $BODY"
req PUT /v1/users/disable/ann '{"status":true}' "$admin"
req POST /users/signin '{"id":"ann","password":"annpw1"}'
check "enabled again" 200 "$STATUS"
ann=$(jq -r .token <<<"$BODY")

req POST /v1/users/logout "" "$ann"
check "sign-out" '200 "User Logged out successfully"' "$STATUS $BODY"
req GET /v1/user/ids "" "$ann"
check "token refused after sign-out" '401 {"message":"invalid or expired jwt"}' "$STATUS $BODY"
req GET /v1/user/ids "" "$admin"
check "other users' tokens unaffected" 200 "$STATUS"

req GET /onboarding
check "wizard done" '"skip" "hide"' "$(json .payload.categories.adminUser.state) $(json .payload.categories.introduction.state)"

kill -TERM $pid
wait $pid
stored=$(python3 -c 'import json, sqlite3, sys
for (v,) in sqlite3.connect(sys.argv[1]).execute("select value from kvdb_records where node = ?", ("Users",)):
    print(json.loads(v)["password"])' trvaxo.dat)
check "stored passwords are Argon2id hashes" 2 "$(grep -c '^\$argon2id\$v=19\$m=16384,t=3,p=1\$' <<<"$stored")"
if grep -aq -e rootpw1 -e annpw1 trvaxo.dat; then fail "a password is stored in the clear"; else ok "no password in the clear"; fi

e2e_done
