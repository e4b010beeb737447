#!/usr/bin/env bash
# ExtractSevenZip against `7zz x -mmt1` on one many-file 7z archive (LZMA2,
# made by 7zz; 1 GiB unpacked by default) on a warm page cache. Each side is
# timed as a whole process; the two alternate (and take turns going first).
# Prints every round, then min/median/max of the paired ratio
# seven_zip_extract_bench time / 7zz time (below 1: ours is faster).
#   seven_zip_bench.sh [MiB] [rounds]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_build_targets seven_zip_extract_bench
size_mib="${1:-1024}"
rounds="${2:-5}"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
# 256 KiB files of Base64 text of random bytes: compressible about as much
# as program files, and many of them.
python3 - "$dir/src" "$size_mib" <<'PY'
import base64, os, sys
root, mib = sys.argv[1], int(sys.argv[2])
for i in range(mib * 4):
    d = os.path.join(root, "d%03d" % (i // 256))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        f.write(base64.encodebytes(os.urandom(196608))[:262144])
PY
(cd "$dir/src" && 7zz a -bd -bso0 -bsp0 -m0=lzma2 -mx=5 "$dir/a.7z" . >/dev/null)
rm -rf "$dir/src"
cat "$dir/a.7z" >/dev/null  # warm the page cache
ours_cmd=("$bench_build/bench/seven_zip_extract_bench" "$dir/a.7z" "$dir/out")
theirs_cmd=(7zz x -mmt1 -bd -bso0 -bsp0 -o"$dir/out" "$dir/a.7z")
ratios=()
for round in $(seq "$rounds"); do
  if (( round % 2 )); then
    rm -rf "$dir/out"; bench_time_s ours "${ours_cmd[@]}"
    rm -rf "$dir/out"; bench_time_s theirs "${theirs_cmd[@]}"
  else
    rm -rf "$dir/out"; bench_time_s theirs "${theirs_cmd[@]}"
    rm -rf "$dir/out"; bench_time_s ours "${ours_cmd[@]}"
  fi
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f", a / b }')
  awk -v r="$round" -v a="$ours" -v b="$theirs" -v mib="$size_mib" 'BEGIN {
    printf "round %d: seven_zip_extract_bench %.3f s (%.0f MiB/s), 7zz -mmt1 %.3f s (%.0f MiB/s), ratio %.3f\n",
      r, a, mib / a, b, mib / b, a / b }'
  ratios+=("$ratio")
done
printf '%s\n' "${ratios[@]}" | bench_spread "time ratio seven_zip_extract_bench / 7zz -mmt1"
bench_load
