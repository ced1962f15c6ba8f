#!/bin/bash
# Real windows under Xvfb and openbox: app_restart from the page, with a sidecar that has no running
# tasks, restarts the program without asking and never answers: the host would report the body's
# return, and the page would call device_info on an answer. The new program comes up in the same
# process with its window, its page and its sidecar, and answers the page.
# Usage: e2e_app_restart.sh HOST (run through xvfb-run).
set -u
source "$(dirname "$0")/e2e_host_lib.sh"
start_host "$1"
wait_for "grep -q '\"command\":\"desktop_boot_ready\",\"ok\":true' '$home/out.log'" 200 || fail "sidecar never ready"
sidecar=$(ps -o pid=,comm= --ppid $pid | awk '$2 ~ /^vorkel-sidecar/ { print $1 }')
[ -n "$sidecar" ] || fail "no sidecar among the children: $(ps -o pid=,comm= --ppid $pid)"
[ "$(grep -c '"op":"ready"' "$home/out.log")" -eq 1 ] || fail "more than one start before the restart"

send '{"op":"eval","js":"window.__ZYR__.invoke(\"app_restart\").then(function () { return window.__ZYR__.invoke(\"device_info\"); });"}'
# The same process, replaced: a second start, its main window and its page's boot call.
wait_for "[ \"\$(grep -c '\"op\":\"ready\"' '$home/out.log')\" -eq 2 ]" 300 || fail "the program never started again"
kill -0 $pid 2>/dev/null || fail "the process ended instead of restarting"
wait_for "[ \"\$(grep -c '\"command\":\"desktop_boot_ready\",\"ok\":true' '$home/out.log')\" -eq 2 ]" 300 ||
  fail "the new program's sidecar never became ready"
wait_for "xdotool search --onlyvisible --name '^Vorkel\$' >/dev/null 2>&1" 150 || fail "main never mapped again"
gone() { case "$(ps -o stat= -p "$1")" in "" | Z*) return 0 ;; *) return 1 ;; esac; }
wait_for "gone $sidecar" 30 || fail "the first sidecar outlived the restart"
[ "$(answers app_restart)" -eq 0 ] || fail "app_restart answered before the restart"
[ "$(answers device_info)" -eq 0 ] || fail "the page saw an answer to app_restart"

# The new program answers its page.
send '{"op":"eval","js":"window.__ZYR__.invoke(\"close_behavior_get\");"}'
wait_for "[ \"\$(answers close_behavior_get)\" -eq 1 ]" 100 || fail "the new program does not answer the page"
echo "ok"
