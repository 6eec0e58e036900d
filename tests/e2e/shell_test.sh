#!/usr/bin/env bash
# The interactive shell: scripted through a pipe, and typed at a terminal (a pseudo-terminal).
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

e2e_app shell
app=$APP
cd "$app" || exit 1
export TMPDIR="$app"
unset ENABLE_TR_CLI_COMMANDS

connect_lines() { grep -c "^Connect to VAXO using a web browser$" <<< "$1"; }

# Version, status table, stop and start of the server, quit with status 0.
out=$(printf 'version\nservers\nstop\nservers\nstart\nquit\n' | timeout 120 ./vaxo 2>&1); rc=$?
check "quit exits 0" 0 $rc
contains "version printed" $'\n4.0.1\n' "$out"
contains "status table header" "SERVICE              TYPE            STATUS    INFO" "$out"
contains "web server row" "Web Interface        Management      Running   http://localhost127.0.0.1:$WEB_PORT" "$out"
contains "MCP server row" "MCP Server           Integration     Running   http://localhost:$MCP_PORT/mcp" "$out"
contains "discovery row" "mDNS Beacon          Management      Disabled  Disabled" "$out"
contains "data listener row" "DefaultHTTPListener  Data Collector  Running   http://127.0.0.1:$DAPI_PORT" "$out"
contains "data listener row after stop" "DefaultHTTPListener  Data Collector  Stopped   http://127.0.0.1:$DAPI_PORT" "$out"
check "started at launch and again by start" 2 "$(connect_lines "$out")"

# The MCP port taken: the start says so, the rest runs on, and the status table shows the MCP server
# stopped rather than running without a listener.
if hold_port "$MCP_PORT"; then ok "MCP port taken"; else fail "could not take the MCP port"; fi
out=$(printf 'servers\nquit\n' | timeout 120 ./vaxo 2>&1); rc=$?
kill $HOLDER
check "quit exits 0 without the MCP listener" 0 $rc
contains "the start says the MCP port is taken" "ERROR: MCP Server failed to start - port $MCP_PORT is already in use" "$out"
contains "MCP server row without a listener" "MCP Server           Integration     Stopped   http://localhost:$MCP_PORT/mcp" "$out"
contains "the web server runs on" "Web Interface        Management      Running   http://localhost127.0.0.1:$WEB_PORT" "$out"

# Commands against a stopped server; errors; help; a line continued with a backslash.
out=$(printf 'stop\nstop\nshow users\nrestart\nbogus\nversion extra\nreset-password\ndebug enable -l 8\ndef\\\naults\nhelp\nquit\n' |
  timeout 120 ./vaxo 2>&1); rc=$?
check "second run exits 0" 0 $rc
contains "show users on a stopped server" $'\napplication is not running\n' "$out"
check "restart while stopped only starts" 2 "$(connect_lines "$out")"
contains "unknown command" "error: unknown command, try 'help'" "$out"
contains "left-over words" "error: invalid usage of command 'version' (unconsumed input 'extra'), try 'help'" "$out"
contains "reset-password without a user" $'\nusername must be provided\n' "$out"
contains "debug level checked" "error: invalid debug level 8: must be between 1 and 7" "$out"
contains "continued line runs defaults" "data_dir = '$app' =>  Current working directory of executable" "$out"
contains "help lists the commands" "reset-password  Reset user password" "$out"
if [[ "$out" == *dumpconfig* ]]; then fail "profile commands listed without ENABLE_TR_CLI_COMMANDS"; else ok "no profile commands by default"; fi
if [[ "$out" == *$'\e['* ]]; then fail "colours written to a pipe"; else ok "no colours off a terminal"; fi

for value in true TRUE; do
  out=$(printf 'help\nquit\n' | ENABLE_TR_CLI_COMMANDS=$value timeout 120 ./vaxo 2>&1)
  if [[ "$out" == *"dumpconfig"* ]]; then listed=yes; else listed=no; fi
  check "profile commands listed with ENABLE_TR_CLI_COMMANDS=$value" "$([ $value = true ] && echo yes || echo no)" $listed
done

# The end of the input ends the shell, not the server: it runs on until a signal stops it.
mkfifo input
./vaxo < input > eof.log 2>&1 &
pid=$!
printf 'version\n' > input
if wait_for "grep -q '^4.0.1$' eof.log" 60; then ok "scripted command ran"; else fail "no version: $(cat eof.log)"; fi
if kill -0 $pid 2>/dev/null; then ok "server runs on after the input ends"; else fail "server ended with its input"; fi
kill -TERM $pid
wait $pid; rc=$?
check "signal after the shell ended stops with 0" 0 $rc

# A start from the shell that fails fatally (the management port was taken while the server was stopped)
# ends the program with status 1 by returning from main; the sanitizers would end it with status 66.
mkfifo fatal_input
ASAN_OPTIONS=exitcode=66 UBSAN_OPTIONS=exitcode=66 ./vaxo < fatal_input > fatal.log 2>&1 &
pid=$!
exec 7> fatal_input
if wait_alive "$START_WAIT"; then ok "started for the fatal start"; else fail "did not start: $(cat fatal.log)"; fi
# An idle client during the stop: the server closes it, which leaves the port in TIME_WAIT.
exec 8<>/dev/tcp/127.0.0.1/$WEB_PORT
echo stop >&7
wait_for "! curl -sf -m 1 http://127.0.0.1:$WEB_PORT/isalive" 60
exec 8<&-
if hold_port "$WEB_PORT"; then ok "management port taken"; else fail "could not take the management port"; fi
echo start >&7
if wait_for "! kill -0 $pid 2>/dev/null" 120; then wait $pid; rc=$?; else kill -KILL $pid; wait $pid; rc=124; fi
exec 7>&-
kill $HOLDER
check "fatal start from the shell exits 1" 1 $rc
contains "fatal start from the shell is reported" "Error in starting http server on port 127.0.0.1:$WEB_PORT" "$(cat fatal.log)"

# At a terminal: coloured prompt and errors, Ctrl-C keeps the server and the shell, quit ends with 0.
cat > pty_session.py <<'PY'
import os, pty, select, sys, termios, time

def main():
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "xterm"
        os.environ.pop("NO_COLOR", None)
        os.execv("./vaxo", ["./vaxo"])
    seen = b""

    def expect(want, limit=60):
        nonlocal seen
        deadline = time.time() + limit
        while want not in seen:
            left = deadline - time.time()
            if left <= 0:
                sys.exit("timed out waiting for %r; screen so far: %r" % (want, seen[-400:]))
            r, _, _ = select.select([fd], [], [], left)
            if r:
                try:
                    seen += os.read(fd, 4096)
                except OSError:
                    _, status = os.waitpid(pid, 0)
                    sys.exit("the program ended (status %d) while waiting for %r; screen so far: %r"
                             % (os.waitstatus_to_exitcode(status), want, seen[-400:]))
        seen = seen[seen.index(want) + len(want):]

    # The prompt can show before the line editor has the terminal in its own mode; a Ctrl-C typed then is
    # the line discipline's interrupt signal, which stops the program. On Linux the master side reads the
    # terminal's settings.
    def editing(limit=10):
        deadline = time.time() + limit
        while termios.tcgetattr(fd)[3] & termios.ISIG:
            if time.time() > deadline:
                sys.exit("the line editor never took the terminal")
            time.sleep(0.005)

    prompt = "\x1b[33;1mvaxo »\x1b[0m ".encode()
    expect(prompt)
    editing()
    os.write(fd, b"vers\x03")
    expect(b"^C")
    expect(prompt)
    os.write(fd, b"version\r")
    expect(b"4.0.1")
    expect(prompt)
    os.write(fd, b"bogus\r")
    expect(b"\x1b[31;1merror: \x1b[0munknown command, try 'help'")
    expect(prompt)
    os.write(fd, b"quit\r")
    _, status = os.waitpid(pid, 0)
    print("exit", os.waitstatus_to_exitcode(status))

main()
PY
out=$(timeout 120 python3 pty_session.py 2>&1); rc=$?
check "terminal session: Ctrl-C, version, coloured error, quit" "exit 0" "$out"

e2e_done
