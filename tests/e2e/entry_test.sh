#!/usr/bin/env bash
# The entry of vaxo: version, sample configuration, arguments, configuration file validation, the lock
# file, signals and service control.
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

e2e_app entry
app=$APP
cd "$app" || exit 1
cp trvaxo.toml config.saved
export TMPDIR="$app"

out=$(./vaxo -version); rc=$?
check "-version prints the version line" "Trellivox VAXO 4.0.1 (ec53871c-0003)" "$out"
check "-version exits 1" 1 $rc

out=$(./vaxo -sample-config); rc=$?
contains "-sample-config prints the sample" "#Sample configuration - must be saved to trvaxo.toml" "$out"
contains "sample names this folder" "data_dir = '$app'" "$out"
check "-sample-config exits 1" 1 $rc

out=$(./vaxo extra 2>/dev/null); rc=$?
check "unexpected argument" "Error: Unexpected arguments provided." "$out"
check "unexpected argument exits 1" 1 $rc

err=$(./vaxo -bogus 2>&1 >/dev/null); rc=$?
contains "undefined option" "flag provided but not defined: -bogus" "$err"
contains "usage follows" "Usage of ./vaxo:" "$err"
check "undefined option exits 2" 2 $rc

printf '[AppConfig]\nmanagement_port = "8080"\n' > trvaxo.toml
out=$(./vaxo -version); rc=$?
contains "invalid configuration ends even -version" \
  "Configuration validation failed in $app/trvaxo.toml: invalid management_port: address 8080: missing port in address" "$out"
check "invalid configuration exits 1" 1 $rc
cp config.saved trvaxo.toml

# Service control against a stand-in systemctl and unit folder.
mkdir -p units
cat > systemctl <<'SH'
#!/bin/sh
echo "$@" >> "$(dirname "$0")/calls"
if [ "$1" = is-active ]; then echo active; exit 0; fi
exit 0
SH
chmod +x systemctl
export VAXO_SYSTEMCTL="$app/systemctl" VAXO_SERVICE_UNIT_DIR="$app/units"
./vaxo -service install >/dev/null; rc=$?
check "install exits 0" 0 $rc
contains "unit written" "Description=IoT Data Manager" "$(cat units/TRVAXO.service)"
out=$(./vaxo -service status); rc=$?
check "status when running" "application service Vaxo is running" "$out"
check "status exits 0" 0 $rc
out=$(./vaxo -service bogus); rc=$?
contains "unknown action lists the valid ones" 'Valid actions: ["start" "stop" "restart" "install" "uninstall"]' "$out"
contains "unknown action fails" "Failed to bogus Trellivox VAXO: Unknown action bogus" "$out"
check "unknown action exits 1" 1 $rc
./vaxo -service uninstall >/dev/null; rc=$?
check "uninstall exits 0" 0 $rc
out=$(./vaxo -service status); rc=$?
check "status of a missing service" $'application service: unknown state\nunknown state Vaxo' "$out"
check "status of a missing service exits 0" 0 $rc
unset VAXO_SYSTEMCTL VAXO_SERVICE_UNIT_DIR

# Running: the connection lines, a refused second instance, a clean stop on each signal.
for sig in TERM INT; do
  ./vaxo -noshell > "run-$sig.log" 2>&1 &
  pid=$!
  if wait_alive "$START_WAIT"; then ok "started ($sig run)"; else fail "did not start ($sig run)"; fi
  out=$(./vaxo -noshell 2>&1); rc=$?
  contains "second instance refused" "Another instance of Trellivox VAXO is already running on this machine" "$out"
  check "second instance exits 1" 1 $rc
  kill -$sig $pid
  wait $pid; rc=$?
  check "SIG$sig stops with status 0" 0 $rc
done
contains "connection lines" "From same computer running VAXO:"$'\n'"      http://127.0.0.1:$WEB_PORT" "$(cat run-TERM.log)"
contains "the start says that LAN discovery is off" \
  "LAN discovery (set under [MDNS] in trvaxo.toml):"$'\n'"      mDNS: off"$'\n'"      UDP discovery: off" "$(cat run-TERM.log)"
if [ -f trvaxo.dat ]; then ok "database file created"; else fail "no trvaxo.dat"; fi
check "database file is private" 600 "$(stat -c %a trvaxo.dat)"

# A fatal start error (the management port is taken) takes down what the start had brought up and ends
# with status 1 by returning from main; the sanitizers would end it with status 66.
if hold_port "$WEB_PORT"; then ok "management port taken"; else fail "could not take the management port"; fi
out=$(ASAN_OPTIONS=exitcode=66 UBSAN_OPTIONS=exitcode=66 timeout 120 ./vaxo -noshell 2>&1); rc=$?
kill $HOLDER
check "fatal start error exits 1" 1 $rc
contains "fatal start error is reported" "Error in starting http server on port 127.0.0.1:$WEB_PORT" "$out"
if [[ "$out" == *"From same computer running VAXO"* ]]; then fail "the start went on after its fatal error"; else ok "the start ended at its fatal error"; fi

# Stale lock files do not block: a dead process, another program's process, a number with a line end.
sleep 60 & other=$!
for content in "999999" "$other" "$$"$'\n'; do
  printf '%s' "$content" > vaxo.lock
  ./vaxo -noshell > stale.log 2>&1 &
  pid=$!
  if wait_alive "$START_WAIT"; then ok "stale lock [$content] does not block"; else fail "stale lock [$content] blocked: $(cat stale.log)"; fi
  if stop_vaxo $pid; then ok "stale lock [$content]: stopped"; else fail "stale lock [$content]: no clean stop: $(tail -5 stale.log)"; fi
  check "lock file holds the pid without a line end" "$pid" "$(cat vaxo.lock)"
done
kill $other

e2e_done
