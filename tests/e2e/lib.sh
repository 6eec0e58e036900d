# Helpers shared by the end-to-end tests. Source it; call `e2e_init "$@"` first.
set -uo pipefail

E2E_FAILED=0
E2E_PASSED=0

e2e_init() {
  # Absolute: tests change folder before their logs are kept beside it.
  BIN=$(cd "${1:?bin folder}" && pwd) || exit 1
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/vaxo-e2e.XXXXXX")
  export TMPDIR_SAVED=${TMPDIR:-/tmp}
  # What the test's programs wrote (every *.log file under $WORK) is kept in the build's test log folder,
  # Testing/e2e/<test> beside the bin folder, and printed when the test fails.
  E2E_LOGS=$(dirname "$BIN")/Testing/e2e/$(basename "$0" .sh)
  rm -rf "$E2E_LOGS"
  trap e2e_cleanup EXIT
  # Every python3 of the tests and of their helpers is the system's, the one whose packages the test
  # peers are (pymodbus, aiosmtpd, paho-mqtt...), whatever comes first on PATH. A version manager's shim
  # there runs a chain of shell scripts before each interpreter: a second of CPU a call under load.
  if [ -x /usr/bin/python3 ]; then
    mkdir -p "$WORK/.bin" && ln -sf /usr/bin/python3 "$WORK/.bin/python3" && export PATH="$WORK/.bin:$PATH"
  fi
  port_lease || exit 1
}

e2e_cleanup() {
  local rc=$? pids f
  pids=$(jobs -p)
  [ -n "$pids" ] && kill $pids 2>/dev/null
  if [ -n "${E2E_LOGS:-}" ]; then
    mkdir -p "$E2E_LOGS"
    (cd "$WORK" && find . -name '*.log' -type f -print0 | xargs -0r cp --parents -t "$E2E_LOGS")
    if [ "$rc" -ne 0 ] || [ "$E2E_FAILED" -ne 0 ]; then
      while IFS= read -r -d '' f; do
        echo "---- ${f#./}: last 100 lines (all of it: $E2E_LOGS/${f#./})"
        tail -n 100 "$E2E_LOGS/$f"
      done < <(cd "$E2E_LOGS" && find . -name '*.log' -type f -print0 | sort -z)
    fi
  fi
  rm -rf "$WORK"
}

# A fresh application folder with a copy of vaxo and a configuration file beside it (that is where vaxo
# looks for it) that puts its listeners on loopback ports of the test's own (test_port) and keeps LAN
# discovery off, so tests never announce anything on the host's network; the HTTP data listener is on
# loopback too. Sets APP (the folder), WEB_PORT, MCP_PORT and DAPI_PORT; call it
# directly (`e2e_app name; cd "$APP"`), not in $(...), or the variables stay in the subshell.
e2e_app() {
  local dir="$WORK/$1"
  APP=$dir
  mkdir -p "$dir"
  # A hard link where the folders share a file system: the sanitizer build of vaxo is hundreds of
  # megabytes, and nothing writes to it.
  ln "$BIN/vaxo" "$dir/vaxo" 2>/dev/null || cp "$BIN/vaxo" "$dir/vaxo"
  # vaxo keeps its single-instance lock in $TMPDIR: each application folder gets its own, so tests that
  # run at the same time never take each other for a running instance.
  export TMPDIR=$dir
  WEB_PORT=$(test_port)
  MCP_PORT=$(test_port)
  DAPI_PORT=$(test_port)
  cat > "$dir/trvaxo.toml" <<TOML
[AppConfig]
management_port = "127.0.0.1:$WEB_PORT"
mcp_port = "$MCP_PORT"
[HTTPListener]
addr = "127.0.0.1"
port = "$DAPI_PORT"
[MDNS]
enabled = false
udp_discovery_enabled = false
TOML
}

# Each result line ends with the seconds since the test began, so that a run cut short by its time limit
# shows where the time went.
ok() { E2E_PASSED=$((E2E_PASSED + 1)); echo "ok   - $* (at ${SECONDS} s)"; }
fail() { E2E_FAILED=$((E2E_FAILED + 1)); echo "FAIL - $* (at ${SECONDS} s)"; }

# check "description" expected actual
check() {
  if [ "$2" == "$3" ]; then ok "$1"; else fail "$1: want [$2] got [$3]"; fi
}
# contains "description" needle haystack
contains() {
  if [[ "$3" == *"$2"* ]]; then ok "$1"; else fail "$1: [$2] not in [$3]"; fi
}

# How long a test waits for a server it started to answer. A sanitizer build of the whole program, started
# beside a dozen others while the machine also builds, can take tens of seconds before its first line.
START_WAIT=${START_WAIT:-120}

# Waits up to $2 seconds (default 30) for a command to succeed.
wait_for() {
  local cmd=$1 limit=${2:-30}
  # Bounded by the clock, not by a count of tries: on a loaded machine a try itself can take a while.
  local end=$((SECONDS + limit))
  while :; do
    eval "$cmd" >/dev/null 2>&1 && return 0
    ((SECONDS >= end)) && return 1
    sleep 0.1
  done
}

# Waits up to $1 seconds (default 30) for the server under test to answer GET /isalive: at $base when set,
# else on 127.0.0.1:$WEB_PORT. Waiting on the answer rather than on a line of the log holds whatever the
# start-up lines say. A first start waits 60 s: on a loaded machine the sanitizer build's program alone
# takes seconds to load before its start begins (10-15 s from exec to the answer at a load of 36 on 8 cores).
wait_alive() {
  local url=${base:-http://127.0.0.1:$WEB_PORT}
  wait_for "curl -sf -m 2 '$url/isalive'" "${1:-30}"
}

# One GET to the server under test, printing the body: api PATH [curl arguments...]. Uses $base and $TOKEN
# when set (as req does); gives up after 10 seconds.
api() {
  local path=$1
  shift
  local args=(-s -m 10)
  [ -n "${TOKEN:-}" ] && args+=(-H "Authorization: Bearer $TOKEN")
  curl "${args[@]}" "$@" "$base$path"
}

# Prints the stacks of every thread of process $1 (for the log of a failed run), when gdb is there.
print_stacks() {
  if command -v gdb >/dev/null 2>&1; then
    timeout 60 gdb -p "$1" -batch -ex 'thread apply all bt' 2>/dev/null | grep -E '^(Thread|#)' | head -400
  fi
}

# Stops a vaxo with SIGTERM and waits up to $2 seconds (default 60) for it to exit; returns its status. One
# that hangs has its threads' stacks printed (for the log of the failed run) and is killed, and the call
# fails, so a stuck stop costs one check instead of the whole test's time limit.
stop_vaxo() {
  local pid=$1 limit=${2:-60} i
  kill -TERM "$pid" 2>/dev/null
  for ((i = 0; i < limit * 10; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then wait "$pid"; return $?; fi
    sleep 0.1
  done
  echo "vaxo $pid did not stop within ${limit} s; its threads:"
  print_stacks "$pid"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 124
}

# Takes a loopback port with a listener of its own in the background, for tests of what the server does
# when its port is taken; HOLDER is its pid (kill it to free the port). Fails when it could not listen.
# The holder binds as servers do, with SO_REUSEADDR: a connection the stopped server closed itself (a
# client that came during the stop) leaves the port in TIME_WAIT, which a plain bind is refused for.
hold_port() {
  python3 -c 'import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
print("held", flush=True)
time.sleep(600)' "$1" > "$WORK/held.$1" &
  HOLDER=$!
  wait_for "grep -q held $WORK/held.$1" 30
}

# Leaves a closed connection in TIME_WAIT on loopback port $1 (closed by the side that listened, as a
# server closes one), as a port of a block an earlier test used may still have for a minute. A server or
# peer started on the port must bind it as servers do (SO_REUSEADDR), or its bind is refused.
linger_port() {
  python3 -c 'import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
c = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
a, _ = s.accept()
a.close()
c.recv(1)
c.close()' "$1"
}

# Ports of this test's own. No test picks a free port and hands the number over later: another test can
# be handed the same number in between, or an outgoing connection can take it. Instead every test program
# (shell, node and C++ alike) leases a block of ports for as long as it runs, and hands out ports from its
# own block only. The blocks lie outside the kernel's ephemeral range, so no bind(0) and no outgoing
# connection takes one either. A block is leased by holding an flock on a file named after its first port
# in a folder every test on the machine shares; the kernel drops the lock when the last holder ends, so a
# killed run leaves nothing to clean up. The layout is the same in tests/e2e/mcp/support.mjs and
# src/platform/testing/port.cpp: change all three together.
#   the range: the ports above the ephemeral range, or 10000 up to it when too few are above;
#   blocks of E2E_PORT_BLOCK ports from the range's first port; the lease file: <folder>/<first port>.
E2E_PORT_LEASES=${VAXO_TEST_PORT_LEASES:-/tmp/vaxo-test-ports}
E2E_PORT_BLOCK=40

# Leases a block for this test (e2e_init does): sets E2E_PORT_FIRST and E2E_PORT_LAST and keeps the lease
# on descriptor E2E_PORT_FD, which the test's servers and peers inherit, so a block stays leased while
# anything started on its ports is still running. Waits up to a minute for a block to come free.
port_lease() {
  local low high first count blocks k i start end=$((SECONDS + 60))
  read -r low high < /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || { low=32768; high=60999; }
  if ((65535 - high >= 1000)); then first=$((high + 1)); count=$((65535 - high)); else first=10000; count=$((low - 10000)); fi
  blocks=$((count / E2E_PORT_BLOCK))
  mkdir -p "$E2E_PORT_LEASES"
  while :; do
    start=$((RANDOM % blocks))
    for ((i = 0; i < blocks; i++)); do
      k=$(((start + i) % blocks))
      E2E_PORT_FIRST=$((first + k * E2E_PORT_BLOCK))
      exec {E2E_PORT_FD}>>"$E2E_PORT_LEASES/$E2E_PORT_FIRST"
      if flock -n "$E2E_PORT_FD"; then
        E2E_PORT_LAST=$((E2E_PORT_FIRST + E2E_PORT_BLOCK - 1))
        echo "$E2E_PORT_FIRST" > "$WORK/.port-next"
        return 0
      fi
      exec {E2E_PORT_FD}>&-
    done
    if ((SECONDS >= end)); then
      echo "no block of test ports came free in $E2E_PORT_LEASES within a minute" >&2
      return 1
    fi
    sleep 0.5
  done
}

# The next port of this test's block that nothing listens on (a program outside the tests may use one):
# PORT=$(test_port). Ends the test when the block is used up: give the block more ports then.
test_port() {
  local p
  p=$(cat "$WORK/.port-next")
  while ((p <= E2E_PORT_LAST)); do
    echo $((p + 1)) > "$WORK/.port-next"
    if python3 -c 'import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))' "$p" 2>/dev/null; then
      echo "$p"
      return 0
    fi
    p=$((p + 1))
  done
  echo "the test's ports ($E2E_PORT_FIRST-$E2E_PORT_LAST) are used up" >&2
  return 1
}

# The former name of test_port, for tests not yet moved to it.
free_port() { test_port; }

e2e_done() {
  echo "$E2E_PASSED passed, $E2E_FAILED failed"
  [ "$E2E_FAILED" -eq 0 ]
}

# One HTTP request to the server under test: req METHOD PATH [JSON-BODY]. Uses $base (the server's URL) and
# $TOKEN when set; leaves the status code in STATUS and the body in BODY.
req() {
  local args=(-s -o "$WORK/body" -w '%{http_code}' -X "$1" "$base$2")
  [ -n "${3:-}" ] && args+=(-H 'Content-Type: application/json' --data "$3")
  [ -n "${TOKEN:-}" ] && args+=(-H "Authorization: Bearer $TOKEN")
  STATUS=$(curl "${args[@]}")
  BODY=$(cat "$WORK/body")
}
