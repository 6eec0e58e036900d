# Helpers shared by the end-to-end tests. Source it; call `e2e_init "$@"` first.
set -uo pipefail

E2E_FAILED=0
E2E_PASSED=0

e2e_init() {
  BIN=${1:?bin folder}
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/vaxo-e2e.XXXXXX")
  export TMPDIR_SAVED=${TMPDIR:-/tmp}
  trap e2e_cleanup EXIT
  # Every python3 of the tests and of their helpers is the system's, the one whose packages the test
  # peers are (pymodbus, aiosmtpd, paho-mqtt...), whatever comes first on PATH. A version manager's shim
  # there runs a chain of shell scripts before each interpreter: a second of CPU a call under load.
  if [ -x /usr/bin/python3 ]; then
    mkdir -p "$WORK/.bin" && ln -sf /usr/bin/python3 "$WORK/.bin/python3" && export PATH="$WORK/.bin:$PATH"
  fi
}

e2e_cleanup() {
  local pids
  pids=$(jobs -p)
  [ -n "$pids" ] && kill $pids 2>/dev/null
  release_ports
  rm -rf "$WORK"
}

# A fresh application folder with a copy of vaxo and a configuration file beside it (that is where vaxo
# looks for it) that puts its listeners on free loopback ports and keeps LAN discovery off, so tests
# never announce anything on the host's network; the HTTP data listener is on loopback too. Sets APP (the
# folder), WEB_PORT, MCP_PORT and DAPI_PORT; call it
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
  WEB_PORT=$(free_port)
  MCP_PORT=$(free_port)
  DAPI_PORT=$(free_port)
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

ok() { E2E_PASSED=$((E2E_PASSED + 1)); echo "ok   - $*"; }
fail() { E2E_FAILED=$((E2E_FAILED + 1)); echo "FAIL - $*"; }

# check "description" expected actual
check() {
  if [ "$2" == "$3" ]; then ok "$1"; else fail "$1: want [$2] got [$3]"; fi
}
# contains "description" needle haystack
contains() {
  if [[ "$3" == *"$2"* ]]; then ok "$1"; else fail "$1: [$2] not in [$3]"; fi
}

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
# start-up lines say.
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
  if command -v gdb >/dev/null 2>&1; then
    timeout 60 gdb -p "$pid" -batch -ex 'thread apply all bt' 2>/dev/null | grep -E '^(Thread|#)' | head -400
  fi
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

# A free TCP port on 127.0.0.1, reserved for this test until it ends. A port the kernel hands out for
# bind(0) can be handed to the next caller as soon as it is closed, so two tests running at once could
# both configure it. Instead the port is drawn below the kernel's ephemeral range (where no outgoing
# connection takes it either) and reserved by creating a file named after it with O_EXCL in a folder
# that every test shares; e2e_cleanup removes this test's files. A file left by a killed run is taken
# over after an hour, longer than any test may run.
E2E_PORTS=${VAXO_E2E_PORTS:-/tmp/vaxo-e2e-ports}
free_port() {
  python3 - "$E2E_PORTS" "$$" <<'PY'
import os, random, socket, sys, time
folder, owner = sys.argv[1], sys.argv[2]
os.makedirs(folder, exist_ok=True)
try:
    ephemeral = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
except (OSError, ValueError, IndexError):
    ephemeral = 32768
low, high = 10000, ephemeral - 1
def bindable(port):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()
for _ in range(2000 if high > low else 0):
    port = random.randint(low, high)
    path = os.path.join(folder, str(port))
    try:
        if time.time() - os.stat(path).st_mtime > 3600:
            os.unlink(path)
    except OSError:
        pass
    try:
        fd = os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
    except OSError:
        continue
    os.write(fd, owner.encode())
    os.close(fd)
    if bindable(port):
        print(port)
        sys.exit(0)
    os.unlink(path)
# No room below the ephemeral range: whatever the kernel gives.
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}

# Gives back the ports this test reserved.
release_ports() {
  local f
  for f in "$E2E_PORTS"/*; do
    [ -f "$f" ] && [ "$(cat "$f" 2>/dev/null)" == "$$" ] && rm -f "$f"
  done
}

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
