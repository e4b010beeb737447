#!/usr/bin/env bash
# DownloadToFile against `curl -o` on one 1 GiB file served by the test
# backend on loopback (HTTPS), alternating runs; prints each time and the
# ratio of the best throughputs (curl time / DownloadToFile time).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cmake --build "$bench_build" -j "$(nproc)" --target download_file_bench pelrin_test_backend_server >/dev/null
size_mib="${1:-1024}"
rounds="${2:-3}"
dir="$(mktemp -d)"
backend_pid=""
trap '[[ -n "$backend_pid" ]] && kill "$backend_pid"; rm -rf "$dir"' EXIT
export PELRIN_WINROOT="$dir/winroot"
"$bench_build/tools/test_backend/pelrin_test_backend" --state-dir "$dir/state" \
  --generated "/data.bin=$((size_mib * 1024 * 1024))" >/dev/null &
backend_pid=$!
for _ in $(seq 500); do [[ -s "$dir/state/port" ]] && break; sleep 0.01; done
url="https://127.0.0.1:$(cat "$dir/state/port")/data.bin"
export PELRIN_CA_FILE="$dir/state/ca.pem"
results=()
for round in $(seq "$rounds"); do
  read -r status error ours_s < <("$bench_build/bench/web_client/download_file_bench" "$url" "$dir/ours.bin")
  if [[ "$status" != 200 || "$error" != 0 ]]; then
    echo "download failed: status $status error $error" >&2
    exit 1
  fi
  rm -f "$dir/ours.bin"
  start=$(date +%s.%N)
  curl -sS --fail --cacert "$PELRIN_CA_FILE" -o "$dir/curl.bin" "$url"
  end=$(date +%s.%N)
  rm -f "$dir/curl.bin"
  results+=("$ours_s $start $end")
done
printf '%s\n' "${results[@]}" | awk -v mib="$size_mib" '
  { ours = $1; theirs = $3 - $2
    printf "round %d: DownloadToFile %.3f s (%.0f MiB/s), curl -o %.3f s (%.0f MiB/s)\n", NR, ours, mib / ours, theirs, mib / theirs
    if (NR == 1 || ours < best_ours) best_ours = ours
    if (NR == 1 || theirs < best_theirs) best_theirs = theirs }
  END { printf "best: DownloadToFile %.0f MiB/s, curl -o %.0f MiB/s, throughput ratio %.3f\n", mib / best_ours, mib / best_theirs, best_theirs / best_ours }'
