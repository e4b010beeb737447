#!/usr/bin/env bash
# DownloadToFile against `curl -o` on one file (1 GiB by default) served by
# the test backend on loopback (HTTPS). Each side is timed as a whole process;
# the two alternate (and take turns going first) for the given number of
# rounds. Prints every round, then min/median/max of the paired ratio
# download_file_bench time / curl time (below 1: ours is faster).
#   download_bench.sh [MiB] [rounds]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_build_targets download_file_bench pelrin_test_backend_server
size_mib="${1:-1024}"
rounds="${2:-7}"
(( rounds >= 7 )) || echo "note: fewer than 7 rounds" >&2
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
ours_cmd=("$bench_build/bench/web_client/download_file_bench" "$url" "$dir/ours.bin")
theirs_cmd=(curl -sS --fail --cacert "$PELRIN_CA_FILE" -o "$dir/curl.bin" "$url")
bytes=$((size_mib * 1024 * 1024))
ratios=()
for round in $(seq "$rounds"); do
  if (( round % 2 )); then
    bench_time_s ours "${ours_cmd[@]}"
    bench_time_s theirs "${theirs_cmd[@]}"
  else
    bench_time_s theirs "${theirs_cmd[@]}"
    bench_time_s ours "${ours_cmd[@]}"
  fi
  if [[ "$(stat -c %s "$dir/ours.bin")" != "$bytes" || "$(stat -c %s "$dir/curl.bin")" != "$bytes" ]]; then
    echo "a download came out short" >&2
    exit 1
  fi
  rm -f "$dir/ours.bin" "$dir/curl.bin"
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f", a / b }')
  awk -v r="$round" -v a="$ours" -v b="$theirs" -v mib="$size_mib" 'BEGIN {
    printf "round %d: download_file_bench %.3f s (%.0f MiB/s), curl -o %.3f s (%.0f MiB/s), ratio %.3f\n",
      r, a, mib / a, b, mib / b, a / b }'
  ratios+=("$ratio")
done
printf '%s\n' "${ratios[@]}" | bench_spread "time ratio download_file_bench / curl -o"
bench_load
