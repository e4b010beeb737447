#!/usr/bin/env bash
# FileMd5Hex against md5sum on one 1 GiB file (built in a temporary folder),
# alternating runs on a warm page cache; prints each time and the ratio of
# the best throughputs (md5sum time / FileMd5Hex time).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
size_mib="${1:-1024}"
rounds="${2:-3}"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
export PELRIN_WINROOT="$dir/winroot"
file="$dir/data.bin"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$file"
cat "$file" >/dev/null  # warm the page cache
results=()
for round in $(seq "$rounds"); do
  read -r ours_digest ours_s < <("$bench_build/bench/md5_file_bench" "$file")
  start=$(date +%s.%N)
  theirs_digest=$(md5sum "$file" | cut -d' ' -f1)
  end=$(date +%s.%N)
  if [[ "$ours_digest" != "$theirs_digest" ]]; then
    echo "digest mismatch: $ours_digest vs $theirs_digest" >&2
    exit 1
  fi
  results+=("$ours_s $start $end")
done
printf '%s\n' "${results[@]}" | awk -v mib="$size_mib" '
  { ours = $1; theirs = $3 - $2
    printf "round %d: FileMd5Hex %.3f s (%.0f MiB/s), md5sum %.3f s (%.0f MiB/s)\n", NR, ours, mib / ours, theirs, mib / theirs
    if (NR == 1 || ours < best_ours) best_ours = ours
    if (NR == 1 || theirs < best_theirs) best_theirs = theirs }
  END { printf "best: FileMd5Hex %.0f MiB/s, md5sum %.0f MiB/s, throughput ratio %.3f\n", mib / best_ours, mib / best_theirs, best_theirs / best_ours }'
