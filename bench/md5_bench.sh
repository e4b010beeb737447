#!/usr/bin/env bash
# FileMd5Hex against md5sum on one file (1 GiB by default, built in a
# temporary folder) on a warm page cache. Each side is timed as a whole
# process; the two alternate (and take turns going first) for the given
# number of rounds. Prints every round, then min/median/max of the paired
# ratio md5_file_bench time / md5sum time (below 1: ours is faster).
#   md5_bench.sh [MiB] [rounds]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_build_targets md5_file_bench
size_mib="${1:-1024}"
rounds="${2:-7}"
(( rounds >= 7 )) || echo "note: fewer than 7 rounds" >&2
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
export PELRIN_WINROOT="$dir/winroot"
file="$dir/data.bin"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$file"
cat "$file" >/dev/null  # warm the page cache
ours_cmd=("$bench_build/bench/md5_file_bench" "$file")
theirs_cmd=(md5sum "$file")
ratios=()
for round in $(seq "$rounds"); do
  if (( round % 2 )); then
    bench_out="$dir/ours.out"; bench_time_s ours "${ours_cmd[@]}"
    bench_out="$dir/theirs.out"; bench_time_s theirs "${theirs_cmd[@]}"
  else
    bench_out="$dir/theirs.out"; bench_time_s theirs "${theirs_cmd[@]}"
    bench_out="$dir/ours.out"; bench_time_s ours "${ours_cmd[@]}"
  fi
  if [[ "$(cut -d' ' -f1 "$dir/ours.out")" != "$(cut -d' ' -f1 "$dir/theirs.out")" ]]; then
    echo "digest mismatch" >&2
    exit 1
  fi
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f", a / b }')
  awk -v r="$round" -v a="$ours" -v b="$theirs" -v mib="$size_mib" 'BEGIN {
    printf "round %d: md5_file_bench %.3f s (%.0f MiB/s), md5sum %.3f s (%.0f MiB/s), ratio %.3f\n",
      r, a, mib / a, b, mib / b, a / b }'
  ratios+=("$ratio")
done
printf '%s\n' "${ratios[@]}" | bench_spread "time ratio md5_file_bench / md5sum"
bench_load
