#!/bin/bash
# The real program under Xvfb and openbox with the reference sidecar, whose descendants include two
# that left its process group (setsid) and ignore SIGTERM, SIGINT and SIGHUP. After a clean quit
# (closing the window with the behaviour "quit"), after SIGTERM to the program, and after the sidecar
# crashes, none of the sidecar's tree is left (checked in /proc), while a program the opener started
# meanwhile still runs and no zombie stays with the program. The SIGTERM run uses a copy of the
# program in a folder of its own with the reaper beside it, as an installed layout has it.
# Usage: e2e_escapees.sh PROGRAM (run through xvfb-run). Exit 77 when a tool is missing.
set -u
program=$1
source "$(dirname "$0")/../../tray_menu/tests/e2e_program_lib.sh"
export XDG_DATA_HOME=$home/.local/share
export FIXTURE_GRANDCHILD=1 FIXTURE_ESCAPEE=1 FIXTURE_OUT=$home/fixture.json
opened_pids=$home/opened.pids
touch "$opened_pids"
lib_cleanup() { cleanup; }
trap 'for p in $(tree_pids) $(cat "$opened_pids" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done; lib_cleanup' EXIT

# The opener's default web browser: a program that notes its pid and stays.
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME/com.halvorin.vorkel"
printf '#!/bin/sh\necho $$ >>"%s"\nexec sleep 600\n' "$opened_pids" >"$home/browser.sh"
chmod +x "$home/browser.sh"
printf '[Desktop Entry]\nType=Application\nName=E2E browser\nExec=%s %%u\nMimeType=x-scheme-handler/http;\n' \
  "$home/browser.sh" >"$XDG_DATA_HOME/applications/e2e-browser.desktop"
printf '[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\n' >"$XDG_CONFIG_HOME/mimeapps.list"
printf '{\n  "behavior": "quit",\n  "backgroundCloseConfirmed": true\n}\n' \
  >"$XDG_CONFIG_HOME/com.halvorin.vorkel/close-behavior.json"

# Running and not a zombie.
alive() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
  [ -n "$state" ] && [ "$state" != Z ]
}
# "pid state" of each child of $1.
children() {
  local f s rest
  for f in /proc/[0-9]*/stat; do
    s=$(cat "$f" 2>/dev/null) || continue
    rest=${s##*) }
    read -r state ppid _ <<<"$rest"
    [ "$ppid" = "$1" ] && echo "${s%% *} $state"
  done
}
zombies() { children "$1" | awk '$2 == "Z"' | wc -l; }
fixture() { node -e "const r=require('$FIXTURE_OUT'); console.log($1)" 2>/dev/null; }
tree_pids() { [ -r "$FIXTURE_OUT" ] && fixture "[r.pid, ...r.pids, ...r.escapees].join(' ')"; echo $reaper; }
reaper=

# Starts $1 with the sidecar in mode $2 and waits for the sidecar's credential and the window.
start() {
  rm -f "$FIXTURE_OUT"
  export FIXTURE_MODE=$2
  start_program "$1"
  wait_for "[ \"\$(fixture 'r.firstLine !== null && r.escapees.length')\" = 2 ]" 300 || fail "the sidecar never got its credential"
  read -r -a tree <<<"$(fixture "[r.pid, ...r.pids, ...r.escapees].join(' ')")"
  reaper=$(children "$pid" | while read -r p _; do
    [ "$(cat /proc/$p/comm 2>/dev/null)" = vorkel-sidecar- ] && echo "$p"; done)
  [ -n "$reaper" ] || fail "no reaper below the program"
  for p in "${tree[@]}" $reaper; do
    alive "$p" || fail "process $p of the sidecar's tree (${tree[*]}, reaper $reaper) is not running: $(cat /proc/$p/stat 2>&1)"
  done
  wait_for "xdotool search --onlyvisible --name '^Vorkel\$' >/dev/null 2>&1" 150 || fail "main never mapped"
}

# Has the page call open_external_url through its command form, and waits for the browser.
open_link() {
  local before main
  # Typed into a page that has not booted yet, the keys are lost: on two busy cores that takes a while.
  wait_for "grep -q 'desktop_boot_ready resolved: ok=true' '$home/program.log'" 1800 || fail "the page never booted"
  before=$(wc -l <"$opened_pids")
  main=$(xdotool search --onlyvisible --name '^Vorkel$' | head -1)
  for _ in 1 2 3; do
    xdotool windowactivate --sync "$main" >/dev/null 2>&1
    sleep 0.5
    # The command field is the page's first control, its arguments the second.
    xdotool key Tab type 'open_external_url'
    xdotool key Tab key ctrl+a type '{"url":"http://127.0.0.1:9/opened"}'
    xdotool key Tab key Return
    wait_for "[ \$(wc -l <'$opened_pids') -gt $before ]" 300 && break
    xdotool key F5  # start over from a fresh page
    sleep 2
  done
  opened=$(tail -1 "$opened_pids")
  [ -n "$opened" ] && [ "$(wc -l <"$opened_pids")" -gt "$before" ] || fail "the opener never started the browser"
  alive "$opened" || fail "the browser $opened ended at once"
}

tree_gone() {  # what
  for p in "${tree[@]}" $reaper; do
    wait_for "! alive $p" 50 || fail "$1: process $p of the sidecar's tree is left: $(cat /proc/$p/cmdline | tr '\0' ' ')"
  done
}

finish() {  # what
  wait_for "! kill -0 $pid 2>/dev/null" 100 || fail "$1: still running"
  wait "$pid"
  local rc=$?
  pid=
  [ $rc -eq 0 ] || fail "$1: exit code $rc"
  tree_gone "$1"
  for p in $(cat "$opened_pids"); do alive "$p" || fail "$1: the browser $p the opener started has gone"; done
  kill "$wm" 2>/dev/null
  wait "$wm" 2>/dev/null
  wm=
  echo "$1: the sidecar's tree is gone, the opened browser still runs"
}

# A clean quit: the window closes, the sidecar obeys "shutdown", its escapees do not.
start "$program" normal
open_link
wmctrl -c Vorkel
finish "clean quit"

# SIGTERM to an installed copy, the reaper beside it.
mkdir -p "$home/install"
cp "$program" "$(dirname "$program")/vorkel-sidecar-reaper" "$home/install/"
start "$home/install/$(basename "$program")" normal
[ "$(readlink /proc/$reaper/exe)" = "$home/install/vorkel-sidecar-reaper" ] || fail "the installed copy runs $(readlink /proc/$reaper/exe)"
open_link
kill -TERM "$pid"
finish "SIGTERM"

# The sidecar crashes (killed outright): its tree goes while the program runs on.
start "$program" normal
kill -KILL "${tree[0]}"
tree_gone "crash"
alive "$pid" || fail "crash: the program ended with its sidecar"
wait_for "[ \$(zombies $pid) -eq 0 ]" 50 || fail "crash: zombies left with the program: $(children $pid)"
open_link
wait_for "[ \$(zombies $pid) -eq 0 ]" 50 || fail "crash: zombies left with the program: $(children $pid)"
kill -TERM "$pid"
finish "crash, then SIGTERM"
echo ok
