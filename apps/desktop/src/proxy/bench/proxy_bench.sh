#!/usr/bin/env bash
# Proxy benchmark: requests/s and p50/p99 through the proxy, direct to the upstream and through nginx in
# front of the same upstream (one worker per core), every client with Connection: close; a tunnel round
# trip against direct; a bounded soak (errors, memory, descriptors) and a slow-loris hold.
# Usage: proxy_bench.sh [path/to/bench_proxy]   (scripts/bench passes the release build's binary)
# Env: VK_BENCH_SECONDS (per wrk run, default 5), VK_SOAK_SECONDS (default 20), VK_BENCH_CONNS (default 32).
set -euo pipefail

bin=${1:-build/release/apps/desktop/src/proxy/bench/bench_proxy}
secs=${VK_BENCH_SECONDS:-5}
soak=${VK_SOAK_SECONDS:-20}
conns=${VK_BENCH_CONNS:-32}
for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "proxy bench: $tool is missing" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "proxy bench: no $bin (build the release preset)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts `bench_proxy <args>` with its stdin held open; sets $started_pid and $started_port.
start() {
  local fifo="$work/in.$#.$RANDOM"
  mkfifo "$fifo"
  "$bin" "$@" <"$fifo" >"$fifo.out" &
  started_pid=$!
  exec {hold}>"$fifo"  # keeps stdin open until the script ends
  pids+=("$started_pid")
  for _ in $(seq 100); do
    grep -q '^port ' "$fifo.out" 2>/dev/null && break
    sleep 0.05
  done
  started_port=$(awk '/^port /{print $2}' "$fifo.out")
}

start upstream
upstream_port=$started_port
start proxy "$upstream_port"
proxy_pid=$started_pid
proxy_port=$started_port

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $(nproc);
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  client_max_body_size 4m;
  client_body_buffer_size 2m;
  upstream sidecar { server 127.0.0.1:$upstream_port; keepalive 64; }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass http://sidecar;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffers 64 64k;
      proxy_max_temp_file_size 0;
    }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>/dev/null &
pids+=($!)
sleep 0.5

cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = string.rep("p", 64)
wrk.headers["Content-Type"] = "text/plain"
LUA

# wrk_run <url> [lua] -> "rps p50 p99 errors"
wrk_run() {
  local out
  out=$(wrk -t2 -c"$conns" -d"${secs}s" --latency -H "Connection: close" ${2:+-s "$2"} "$1" 2>&1)
  local rps p50 p99 errs non2xx
  rps=$(awk '/^Requests\/sec:/{print $2}' <<<"$out")
  p50=$(awk '$1=="50%"{print $2}' <<<"$out")
  p99=$(awk '$1=="99%"{print $2}' <<<"$out")
  errs=$(awk '/Socket errors/{gsub(",","");s=$4+$6+$8+$10} END{print s+0}' <<<"$out")
  non2xx=$(awk '/Non-2xx/{print $NF} END{}' <<<"$out")
  echo "$rps $p50 $p99 $((errs + ${non2xx:-0}))"
}

to_ms() {  # wrk prints us/ms/s
  awk -v v="$1" 'BEGIN{ if (v ~ /us$/) {sub("us","",v); print v/1000} else if (v ~ /ms$/) {sub("ms","",v); print v+0} else {sub("s","",v); print v*1000} }'
}

printf '%-14s %-7s %12s %9s %9s %6s\n' scenario target req/s p50_ms p99_ms errors
declare -A rps p99
for scenario in small_get small_post body_1mib asset_3mib; do
  case $scenario in
    small_get) path=/api/small lua= ;;
    small_post) path=/api/echo lua=$work/post.lua ;;
    body_1mib) path=/api/big lua= ;;
    asset_3mib) path=/assets/large.js lua= ;;
  esac
  for target in proxy direct nginx; do
    case $target in
      proxy) port=$proxy_port ;;
      direct) port=$upstream_port ;;
      nginx) port=$nginx_port ;;
    esac
    read -r r a b e < <(wrk_run "http://127.0.0.1:$port$path" "$lua")
    printf '%-14s %-7s %12s %9s %9s %6s\n' "$scenario" "$target" "$r" "$(to_ms "$a")" "$(to_ms "$b")" "$e"
    rps[$scenario.$target]=$r
    p99[$scenario.$target]=$(to_ms "$b")
  done
  awk -v a="${rps[$scenario.proxy]}" -v n="${rps[$scenario.nginx]}" -v d="${rps[$scenario.direct]}" \
      -v pa="${p99[$scenario.proxy]}" -v pn="${p99[$scenario.nginx]}" \
      'BEGIN{printf "  ratios: proxy/nginx req/s %.2f, proxy/direct req/s %.2f, proxy/nginx p99 %.2f\n", a/n, a/d, pa/pn}'
done

echo
echo "tunnel round trips (10000 x 64 B, 2000 x 4 KiB):"
for size in 64 4096; do
  n=$([ "$size" = 64 ] && echo 10000 || echo 2000)
  t=$("$bin" ws "$proxy_port" "$n" "$size")
  d=$("$bin" ws "$upstream_port" "$n" "$size")
  echo "  ${size} B  tunnel: $t"
  echo "  ${size} B  direct: $d"
  awk -v t="$t" -v d="$d" 'BEGIN{split(t,a," "); split(d,b," "); printf "  ratio tunnel/direct p50 %.2f p99 %.2f\n", a[2]/b[2], a[4]/b[4]}'
done

echo
rss() { awk '/VmRSS/{print $2}' "/proc/$proxy_pid/status"; }
fds() { ls "/proc/$proxy_pid/fd" | wc -l; }
rss0=$(rss); fds0=$(fds)
read -r r a b e < <(secs=$soak wrk_run "http://127.0.0.1:$proxy_port/api/small")
sleep 1
rss1=$(rss); fds1=$(fds)
read -r r2 a2 b2 e2 < <(secs=$soak wrk_run "http://127.0.0.1:$proxy_port/api/small")
sleep 1
rss2=$(rss); fds2=$(fds)
echo "soak ${soak}s x2 through the proxy: errors $e + $e2; RSS KiB $rss0 -> $rss1 -> $rss2; descriptors $fds0 -> $fds1 -> $fds2"
echo "  (growth is judged between the two soaks: the first one warms the pools)"

loris_fifo="$work/loris"
mkfifo "$loris_fifo"
"$bin" loris "$proxy_port" 2000 <"$loris_fifo" >"$work/loris.out" &
loris_pid=$!
pids+=("$loris_pid")
exec {loris_hold}>"$loris_fifo"
for _ in $(seq 100); do grep -q held "$work/loris.out" 2>/dev/null && break; sleep 0.1; done
sleep 1
echo "slow-loris: $(cat "$work/loris.out"); proxy descriptors while held: $(fds) (cap 1024 connections)"
exec {loris_hold}>&-
wait "$loris_pid" 2>/dev/null || true
sleep 0.5
echo "after release: $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$proxy_port/api/small" 2>/dev/null || echo n/a) for a plain GET; descriptors $(fds)"
