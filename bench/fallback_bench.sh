#!/usr/bin/env bash
# The fallback HTTP client against libcurl on one loopback nginx, in one run,
# paired request by request in one process (fallback_pair_bench, each request
# on the steady clock, the side that goes first alternating):
#  1. a download of one file (1 GiB by default) over HTTP and over HTTPS,
#     WinHttpGet against DownloadToFile, both into files of one temporary
#     folder, each checked for its size: every round, each side's median
#     time and the ratio fallback / libcurl, and each side's CPU time per
#     download (which a busy machine sways less than the wall time);
#  2. POSTs of a small JSON body over HTTPS, answered with a small JSON, a
#     new client per post as the program makes them (WinHttpPost against
#     SignedPost): p50 and p90 of each side and their ratios;
#  3. when strace is installed, the reads, polls and writes of one 64 MiB
#     download per side over HTTP and over HTTPS (strace -c -f).
# nginx's certificate comes from a CA made here with openssl; both sides
# trust it through PELRIN_CA_FILE.
# Usage: bench/fallback_bench.sh [SIZE_MIB=1024] [ROUNDS=7] [POSTS=200]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_build_targets fallback_pair_bench
size_mib="${1:-1024}"
rounds="${2:-7}"
(( rounds >= 7 )) || echo "note: fewer than 7 rounds" >&2
posts="${3:-200}"
bytes=$((size_mib * 1024 * 1024))
trace_mib=64
dir="$(mktemp -d)"
nginx_pid=""
cleanup() {
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
# libcurl never sees a proxy in the program (start-up removes the variables);
# neither side goes through one here.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
export PELRIN_WINROOT="$dir/winroot"
pair="$bench_build/bench/web_client/fallback_pair_bench"

# A CA of this run and a certificate for the loopback address signed by it.
mkdir -p "$dir/tls" "$dir/www" "$dir/nginx" "$dir/out"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=fallback bench CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$dir/tls/ca.key" -out "$dir/tls/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$dir/tls/server.key" -out "$dir/tls/server.csr" 2>/dev/null
printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
  "extendedKeyUsage=serverAuth" "subjectAltName=IP:127.0.0.1,DNS:localhost" >"$dir/tls/server.ext"
openssl x509 -req -days 2 -in "$dir/tls/server.csr" -CA "$dir/tls/ca.pem" -CAkey "$dir/tls/ca.key" \
  -CAcreateserial -extfile "$dir/tls/server.ext" -out "$dir/tls/server.pem" 2>/dev/null
export PELRIN_CA_FILE="$dir/tls/ca.pem"

# The served file, read once so that both sides find it in the page cache.
head -c "$bytes" /dev/urandom >"$dir/www/data.bin"
head -c $((trace_mib * 1024 * 1024)) /dev/urandom >"$dir/www/trace.bin"
cat "$dir/www/data.bin" >/dev/null
answer='{"code":0,"msg":"SUCCESS","data":{"enable":true,"components":[]}}'
http_port=$(bench_free_port)
https_port=$(bench_free_port)
cat >"$dir/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $dir/nginx; proxy_temp_path $dir/nginx; fastcgi_temp_path $dir/nginx;
  uwsgi_temp_path $dir/nginx; scgi_temp_path $dir/nginx;
  sendfile on;
  server {
    listen 127.0.0.1:$http_port;
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $dir/tls/server.pem;
    ssl_certificate_key $dir/tls/server.key;
    root $dir/www;
    location = /api { default_type application/json; return 200 '$answer'; }
  }
}
CONF
nginx -p "$dir/nginx/" -c "$dir/nginx/nginx.conf" -e "$dir/nginx/error.log" &
nginx_pid=$!
for _ in $(seq 500); do curl -s -o /dev/null "http://127.0.0.1:$http_port/" && break; sleep 0.01; done
http_base="http://127.0.0.1:$http_port"
https_base="https://127.0.0.1:$https_port"

bench_load
echo "== download of $size_mib MiB over HTTP, WinHttpGet / DownloadToFile"
"$pair" download "$http_base/data.bin" "$dir/out" "$bytes" "$rounds"
echo "== download of $size_mib MiB over HTTPS, WinHttpGet / DownloadToFile"
"$pair" download "$https_base/data.bin" "$dir/out" "$bytes" "$rounds"
echo "== $posts HTTPS posts per side, WinHttpPost / SignedPost"
"$pair" post "$https_base/api" "$posts" "$answer"

if command -v strace >/dev/null; then
  echo "== system calls of one $trace_mib MiB download (strace -c -f; calls, errors)"
  for base in "$http_base" "$https_base"; do
    for side in fallback libcurl; do
      rm -f "$dir/out/trace.bin"
      strace -c -f -o "$dir/strace.txt" "$pair" once "$side" "$base/trace.bin" "$dir/out/trace.bin" >/dev/null
      [[ "$(stat -c %s "$dir/out/trace.bin")" == $((trace_mib * 1024 * 1024)) ]] ||
        { echo "$side: the traced download came out short" >&2; exit 1; }
      # The table's last column is the call; calls and errors precede it.
      awk -v label="${base%%:*} $side" '
        $NF ~ /^(read|recvfrom|recvmsg|poll|ppoll|select|epoll_wait|write|writev|sendto|sendmsg|pwrite64)$/ {
          errors = (NF == 6) ? $5 : 0
          line = line sprintf(" %s %d%s", $NF, $4, errors ? " (" errors " errors)" : "")
        }
        END { print label ":" line }' "$dir/strace.txt"
    done
  done
  rm -f "$dir/out/trace.bin"
fi
bench_load
