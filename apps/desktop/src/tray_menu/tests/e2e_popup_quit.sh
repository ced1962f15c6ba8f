#!/bin/bash
# Real windows under Xvfb and openbox: "quit" in the tray popup, with a sidecar that has no running
# tasks but ignores the shutdown request, asks nothing, sends the shutdown, and still ends the program
# with code 0 with the sidecar and the process it started gone.
# Usage: e2e_popup_quit.sh HOST (run through xvfb-run).
set -u
source "$(dirname "$0")/e2e_host_lib.sh"
export FIXTURE_MODE=ignore-shutdown FIXTURE_OUT=$home/fixture.json
start_host "$1"
wait_for "grep -q '\"command\":\"desktop_boot_ready\",\"ok\":true' '$home/out.log'" 200 || fail "sidecar never ready"
sidecar=$(ps -o pid= --ppid $pid | tr -d ' ')
grandchild=$(grep -o '"pids":\[[0-9]*' "$home/fixture.json" | grep -o '[0-9]*$')
[ -n "$sidecar" ] && [ -n "$grandchild" ] || fail "sidecar processes not found: '$sidecar' '$grandchild'"
spawned="$sidecar $grandchild"

# A first round shows the popup's page has loaded and answers.
open_popup
wait_for 'xdotool key Escape; sleep 0.2; [ -z "$(visible "^Vorkel Tray Menu\$")" ]' 50 || fail "Escape left the popup up"
open_popup
wait_for '[ "$(xdotool getwindowfocus)" == "$popup" ]' 50 || fail "popup has no keyboard focus"
xdotool key Up Return  # from no choice, Up selects the last entry: quit
wait_for "! kill -0 $pid 2>/dev/null" 150 || fail "still running after quit"
wait $pid
rc=$?
pid=
[ $rc -eq 0 ] || fail "exit code $rc"
grep -q '"type\\":\\"shutdown' "$home/fixture.json" || fail "the sidecar was never asked to shut down: $(cat "$home/fixture.json")"
gone() { case "$(ps -o stat= -p "$1")" in "" | Z*) return 0 ;; *) return 1 ;; esac; }  # a zombie has ended
for p in $sidecar $grandchild; do
  wait_for "gone $p" 30 || fail "process $p outlived the program"
done
spawned=
echo "ok"
