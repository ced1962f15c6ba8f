#!/bin/bash
# The real program under Xvfb with the reference sidecar, which starts a process of its own group:
# SIGTERM, SIGINT and SIGHUP each end the program with code 0 within 5 s, the sidecar having been
# sent "shutdown", and nothing of the sidecar's group is left; a sidecar that ignores "shutdown" is
# killed after the 4 s wait. A second signal, while such a sidecar is being waited for, ends the
# program at once and still takes the group down.
# Usage: e2e_quit_signals.sh PROGRAM (run through xvfb-run).
set -u
program=$1
home=$(mktemp -d)
mkdir -m 700 "$home/run"  # the single-instance lock's folder: tests run side by side
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_RUNTIME_DIR=$home/run
export FIXTURE_GRANDCHILD=1 FIXTURE_OUT=$home/fixture.json
pid=
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  for p in $(group_pids); do kill -9 "$p" 2>/dev/null; done
  rm -rf "$home"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; cat "$home/program.log"; exit 1; }
wait_for() {  # condition command, tenths of a second
  for _ in $(seq 1 "$2"); do eval "$1" && return 0; sleep 0.1; done
  return 1
}
# Running and not a zombie.
alive() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
  [ -n "$state" ] && [ "$state" != Z ]
}
fixture() { node -e "const r=require('$FIXTURE_OUT'); console.log($1)" 2>/dev/null; }
group_pids() { [ -r "$FIXTURE_OUT" ] && fixture "[r.pid, ...r.pids].join(' ')"; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Starts the program with the sidecar in mode $1 and waits until the sidecar has its credential.
start() {
  rm -f "$FIXTURE_OUT"
  FIXTURE_MODE=$1 "$program" >"$home/program.log" 2>&1 &
  pid=$!
  wait_for "[ \"\$(fixture 'r.firstLine !== null && r.pids.length')\" = 1 ]" 300 || fail "the sidecar never got its credential"
  read -r sidecar grandchild <<<"$(group_pids)"
}

# Waits for the program, up to 10 s; sets rc and elapsed (ms since $1). `wait` returns as the program
# ends, where polling on a busy machine would add its own delay to the time measured.
finish() {
  (sleep 10 && touch "$home/hung" && kill -9 "$pid") >/dev/null 2>&1 &
  local guard=$!
  wait "$pid"
  rc=$?
  elapsed=$(($(now_ms) - $1))
  kill "$guard" 2>/dev/null
  [ -e "$home/hung" ] && fail "still running"
  pid=
}

group_gone() {
  for p in $sidecar $grandchild; do wait_for "! alive $p" 10 || fail "process $p of the sidecar's group is left"; done
}

for sig in TERM INT HUP; do
  start normal
  # Once the page's boot call is answered the proxy is serving: the quit must not depend on a quiet moment.
  wait_for "grep -q 'desktop_boot_ready resolved: ok=true' '$home/program.log'" 600 || fail "SIG$sig: the page never booted"
  t0=$(now_ms)
  kill -s $sig "$pid"
  finish "$t0"
  [ $rc -eq 0 ] || fail "SIG$sig: exit code $rc"
  [ $elapsed -lt 5000 ] || fail "SIG$sig: took $elapsed ms"
  [ "$(fixture 'r.lines[r.lines.length - 1]')" = '{"type":"shutdown"}' ] || fail "SIG$sig: the sidecar got no shutdown line"
  group_gone
  grep -q "Received SIG$sig: quitting" "$home/program.log" || fail "SIG$sig: no log line"
  echo "SIG$sig: exit 0 after $elapsed ms, the sidecar's group gone"
done

# A sidecar that ignores "shutdown" is killed after the 4 s wait. The bound above it leaves room for the
# program's own exit, which a busy machine slows, and still tells one wait from none or two.
start ignore-shutdown
t0=$(now_ms)
kill -s TERM "$pid"
finish "$t0"
[ $rc -eq 0 ] || fail "ignored shutdown: exit code $rc"
[ $elapsed -ge 4000 ] && [ $elapsed -lt 7000 ] || fail "ignored shutdown: took $elapsed ms"
group_gone
echo "SIGTERM, shutdown ignored: exit 0 after $elapsed ms, the sidecar's group gone"

# The same, but a second signal cuts the 4 s wait short: the program ends sooner after the first
# signal than that wait, begun after it, could have ended.
got_shutdown() { grep -qF '{\"type\":\"shutdown\"}' "$FIXTURE_OUT" 2>/dev/null; }
start ignore-shutdown
t0=$(now_ms)
kill -s TERM "$pid"
wait_for got_shutdown 30 || fail "no shutdown line"
kill -s TERM "$pid"
finish "$t0"
[ $rc -eq 0 ] || fail "second signal: exit code $rc"
[ $elapsed -lt 4000 ] || fail "second signal: ended $elapsed ms after the first"
grep -q "Received SIGTERM again: exiting now" "$home/program.log" || fail "second signal: no log line"
group_gone
echo "second SIGTERM: exit 0 after $elapsed ms from the first, the sidecar's group gone"
echo ok
