#!/usr/bin/env bash
# The download kit against peer tools on one machine, each side timed as a
# whole process, alternating rounds, median and spread of each figure:
#  1. one connection over loopback HTTPS (test backend): ours / curl -o
#     (throughput ratio);
#  2. eight connections against nginx limiting each request to RATE:
#     ours with 8 threads / aria2c -x8 -s8;
#  3. peak RSS of ours during a download minus its idle RSS, and the peak
#     RSS of each whole process (GNU time) during the eight-connection
#     downloads of 2., ours beside aria2c's;
#  4. bytes fetched again after a SIGKILL at a random moment and a restart,
#     worst of KILLS: as the killed process had received them (client side)
#     and as the server's access log counts them; and the same kills and
#     restarts of aria2c -x8 -s8 (restarted with -c from its control file),
#     as the server's access log counts them.
# Usage: bench/teemo_bench.sh [SIZE_MIB=1024] [ROUNDS=5] [RATE=25m] [KILLS=10]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cmake --build "$bench_build" -j "$(nproc)" --target teemo_fetch_bench pelrin_test_backend_server >/dev/null
size_mib="${1:-1024}"
rounds="${2:-5}"
rate="${3:-25m}"
kills="${4:-10}"
size=$((size_mib * 1024 * 1024))
dir="$(mktemp -d)"
backend_pid=""
nginx_pid=""
cleanup() {
  [[ -n "$backend_pid" ]] && kill "$backend_pid" 2>/dev/null || true
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
export PELRIN_WINROOT="$dir/winroot"
fetch="$bench_build/bench/teemo/teemo_fetch_bench"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores"

# The test backend, HTTPS on loopback, a generated file.
"$bench_build/tools/test_backend/pelrin_test_backend" --state-dir "$dir/state" \
  --generated "/data.bin=$size" >/dev/null &
backend_pid=$!
for _ in $(seq 500); do [[ -s "$dir/state/port" ]] && break; sleep 0.01; done
https_url="https://127.0.0.1:$(cat "$dir/state/port")/data.bin"
export PELRIN_CA_FILE="$dir/state/ca.pem"

# nginx on loopback with a per-request rate limit, serving a page-cached file.
mkdir -p "$dir/www" "$dir/nginx"
head -c "$size" /dev/urandom >"$dir/www/data.bin"
cat "$dir/www/data.bin" >/dev/null
port=$(bench_free_port)
cat >"$dir/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log warn;
events { worker_connections 256; }
http {
  log_format bytes '\$status \$body_bytes_sent "\$args"';
  access_log $dir/nginx/access.log bytes;
  client_body_temp_path $dir/nginx; proxy_temp_path $dir/nginx; fastcgi_temp_path $dir/nginx;
  uwsgi_temp_path $dir/nginx; scgi_temp_path $dir/nginx;
  sendfile on;
  server { listen 127.0.0.1:$port; root $dir/www; location / { limit_rate $rate; } }
}
CONF
nginx -p "$dir/nginx/" -c "$dir/nginx/nginx.conf" -e "$dir/nginx/error.log" &
nginx_pid=$!
for _ in $(seq 500); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.01; done
http_url="http://127.0.0.1:$port/data.bin"

now() { date +%s.%N; }
stats() {  # "label unit" then numbers on stdin: median [min .. max]
  sort -g | awk -v label="$1" '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%s: median %.3f, spread %.3f .. %.3f (%d rounds)\n", label, m, v[1], v[NR], NR }'
}

# Ours syncs the finished file to disk before it reports success (a resume
# index must never claim bytes a power cut could lose); curl -o leaves them in
# the page cache. So the one-connection figure is given twice: against
# curl -o as it is, and against curl -o followed by sync --data on the file.
ours_fetch() {  # url threads [peak RSS file]: times ours into ours_s, adds its RSS growth
  local t0 t1 r idle peak
  local -a timed=()
  [[ $# -gt 2 ]] && timed=(/usr/bin/time -f %M -o "$3")
  t0=$(now); "${timed[@]}" "$fetch" "$1" "$dir/ours.bin" "$2" >"$dir/ours.txt"; t1=$(now)
  read -r r _ idle peak <"$dir/ours.txt"
  [[ "$r" == 0 ]] || { echo "ours failed: $r" >&2; exit 1; }
  ours_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
  rss+=("$(( (peak - idle) / 1024 ))")
  rm -f "$dir/ours.bin"
}
curl_fetch() {  # then-sync(0/1): times curl into curl_s
  local t0 t1
  t0=$(now)
  curl -sS --fail --cacert "$PELRIN_CA_FILE" -o "$dir/curl.bin" "$https_url"
  (( $1 )) && sync --data "$dir/curl.bin"
  t1=$(now)
  curl_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
  rm -f "$dir/curl.bin"
}
aria_options=(-q -x8 -s8 --auto-file-renaming=false --file-allocation=none)
aria_fetch() {  # times aria2c into aria_s; its peak RSS to $dir/aria_rss
  local t0 t1
  t0=$(now)
  /usr/bin/time -f %M -o "$dir/aria_rss" aria2c "${aria_options[@]}" --allow-overwrite=true \
    -d "$dir" -o aria.bin "$http_url?aria=$round"
  t1=$(now)
  aria_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
  rm -f "$dir/aria.bin"
}
ratio() { awk -v o="$1" -v p="$2" 'BEGIN { printf "%.4f", p / o }'; }

ratio1=() ratio1s=() ratio2=() rss=() ours_peak=() aria_peak=()
for round in $(seq "$rounds"); do
  # 1. one connection, HTTPS; the side that goes first alternates.
  if (( round % 2 )); then
    ours_fetch "$https_url" 1; curl_fetch 0; plain=$curl_s; curl_fetch 1; synced=$curl_s
  else
    curl_fetch 1; synced=$curl_s; curl_fetch 0; plain=$curl_s; ours_fetch "$https_url" 1
  fi
  ratio1+=("$(ratio "$ours_s" "$plain")")
  ratio1s+=("$(ratio "$ours_s" "$synced")")
  # 2. eight connections, rate-limited nginx; both under GNU time.
  if (( round % 2 )); then
    aria_fetch; ours_fetch "$http_url?ours=$round" 8 "$dir/ours_rss"
  else
    ours_fetch "$http_url?ours=$round" 8 "$dir/ours_rss"; aria_fetch
  fi
  ratio2+=("$(ratio "$ours_s" "$aria_s")")
  ours_peak+=("$(awk '{ printf "%.1f", $1 / 1024 }' "$dir/ours_rss")")
  aria_peak+=("$(awk '{ printf "%.1f", $1 / 1024 }' "$dir/aria_rss")")
  echo "round $round: 1 conn ours/curl ${ratio1[-1]} (ours/curl+sync ${ratio1s[-1]}), 8 conn ours/aria2c ${ratio2[-1]}"
done
printf '%s\n' "${ratio1[@]}" | stats "1 connection, HTTPS, throughput ours/curl -o"
printf '%s\n' "${ratio1s[@]}" | stats "1 connection, HTTPS, throughput ours/curl -o then sync --data"
printf '%s\n' "${ratio2[@]}" | stats "8 connections, nginx limit_rate $rate, throughput ours/aria2c -x8 -s8"
printf '%s\n' "${rss[@]}" | stats "peak RSS over idle during a ${size_mib} MiB download, MiB"
printf '%s\n' "${ours_peak[@]}" | stats "peak RSS of the whole process, 8 connections, ours, MiB"
printf '%s\n' "${aria_peak[@]}" | stats "peak RSS of the whole process, 8 connections, aria2c -x8 -s8, MiB"

# 4. SIGKILL at a random moment, then a restart. The killed process is first
# stopped so that what it had received can be read from its sockets (bytes
# the kernel took in, less those still unread in the receive queue: bodies
# plus a few hundred bytes of headers per request); the index it left says
# what the restart trusts.
#  - received past the index: bytes the killed process had in hand that the
#    restart fetches again (ours: what the last checkpoint missed);
#  - sent, never received: bytes the server's log counts for the killed run
#    that never reached the process (socket buffers, sendfile chunks);
#  - fetched twice (server's log): both together, as the server counts them.
served() { awk -v q="$1" '$3 == "\"" q "\"" { s += $2 } END { print s + 0 }' "$dir/nginx/access.log"; }
app_received() {  # pid: "<bytes its TCP connections to nginx handed to it> <bytes left in their queues>"
  ss -tinpH state established dst "127.0.0.1:$port" | awk -v who="pid=$1," '
    /users:/ { mine = index($0, who) > 0; queued = $1; next }
    mine { for (i = 1; i <= NF; ++i) if ($i ~ /^bytes_received:/) { split($i, f, ":"); s += f[2] - queued; q += queued } }
    END { print s + 0, q + 0 }'
}
index_done() { [[ -s "$1" ]] && awk 'NR > 3 { s += $3 } END { print s + 0 }' "$1" || echo 0; }
refetched=() lost=()
for k in $(seq "$kills"); do
  rm -f "$dir/kill.bin" "$dir/kill.bin.teemo" "$dir/kill.bin.efdindex"
  "$fetch" "$http_url?kill=$k" "$dir/kill.bin" 8 >/dev/null &
  pid=$!
  sleep "$(awk -v s="$RANDOM" -v full="$(( size / 200000000 + 1 ))" 'BEGIN { printf "%.2f", 0.3 + (s / 32767) * full * 0.8 }')"
  kill -STOP "$pid" 2>/dev/null || true
  received=""
  [[ -d "/proc/$pid" ]] && read -r received queued < <(app_received "$pid")
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [[ -n "$received" ]] || { echo "kill $k: the download had ended before the kill"; continue; }
  durable=$(index_done "$dir/kill.bin.efdindex")
  "$fetch" "$http_url?again=$k" "$dir/kill.bin" 8 >/dev/null
  cmp -s "$dir/kill.bin" "$dir/www/data.bin" || { echo "resumed file differs" >&2; exit 1; }
  sleep 0.2  # nginx logs the killed connections when it notices them closed
  first=$(served "kill=$k"); second=$(served "again=$k")
  refetched+=("$(( first + second - size - 2 ))")  # two one-byte probes
  lost+=("$(( received - durable ))")
  echo "kill $k: first run sent $first, received $received, index holds $durable; restart sent $second;" \
    "received past the index ${lost[-1]}, sent never received $(( first - received )) (of which in its receive queues $queued), fetched twice ${refetched[-1]}"
done
# The same kills of aria2c. It keeps its progress in a control file beside
# the download (saved every --auto-save-interval, 60 s by default, and on an
# orderly exit); the restart continues from it with -c.
aria_refetched=()
for k in $(seq "$kills"); do
  rm -f "$dir/akill.bin" "$dir/akill.bin.aria2"
  aria2c "${aria_options[@]}" -d "$dir" -o akill.bin "$http_url?akill=$k" &
  pid=$!
  sleep "$(awk -v s="$RANDOM" -v full="$(( size / 200000000 + 1 ))" 'BEGIN { printf "%.2f", 0.3 + (s / 32767) * full * 0.8 }')"
  alive=0
  [[ -d "/proc/$pid" ]] && alive=1
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  (( alive )) || { echo "aria2c kill $k: the download had ended before the kill"; continue; }
  aria2c "${aria_options[@]}" -c -d "$dir" -o akill.bin "$http_url?aagain=$k"
  if ! cmp -s "$dir/akill.bin" "$dir/www/data.bin"; then
    echo "aria2c kill $k: the resumed file differs from the served one (not counted)"
    continue
  fi
  sleep 0.2
  first=$(served "akill=$k"); second=$(served "aagain=$k")
  aria_refetched+=("$(( first + second - size ))")
  echo "aria2c kill $k: first run sent $first; restart sent $second; fetched twice ${aria_refetched[-1]}"
done
rm -f "$dir/akill.bin" "$dir/akill.bin.aria2"
worst() { sort -g | tail -1 | awk -v label="$1" '{ printf "%s: worst of %d = %d (%.2f MiB)\n", label, n, $1, $1 / 1048576 }' n="$2"; }
printf '%s\n' "${lost[@]}" | worst "bytes received before SIGKILL and fetched again (client side)" "${#lost[@]}"
printf '%s\n' "${refetched[@]}" | worst "bytes the server sent twice around SIGKILL (its access log)" "${#refetched[@]}"
printf '%s\n' "${aria_refetched[@]}" | worst "aria2c: bytes the server sent twice around SIGKILL (its access log)" \
  "${#aria_refetched[@]}"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
