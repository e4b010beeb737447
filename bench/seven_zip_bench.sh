#!/usr/bin/env bash
# ExtractSevenZip against `7zz x -mmt1` on one many-file 7z archive (LZMA2,
# made by 7zz; 1 GiB unpacked by default), alternating runs; prints each
# time and the ratio of the best throughputs (7zz time / ours).
#   seven_zip_bench.sh [size MiB] [rounds]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cmake --build "$bench_build" -j "$(nproc)" --target seven_zip_extract_bench >/dev/null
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
results=()
for round in $(seq "$rounds"); do
  rm -rf "$dir/ours" "$dir/theirs"
  ours_s=$("$bench_build/bench/seven_zip_extract_bench" "$dir/a.7z" "$dir/ours")
  rm -rf "$dir/ours"
  start=$(date +%s.%N)
  7zz x -mmt1 -bd -bso0 -bsp0 -o"$dir/theirs" "$dir/a.7z" >/dev/null
  end=$(date +%s.%N)
  rm -rf "$dir/theirs"
  results+=("$ours_s $start $end")
done
printf '%s\n' "${results[@]}" | awk -v mib="$size_mib" '
  { ours = $1; theirs = $3 - $2
    printf "round %d: ExtractSevenZip %.3f s (%.0f MiB/s), 7zz -mmt1 %.3f s (%.0f MiB/s)\n", NR, ours, mib / ours, theirs, mib / theirs
    if (NR == 1 || ours < best_ours) best_ours = ours
    if (NR == 1 || theirs < best_theirs) best_theirs = theirs }
  END { printf "best: ExtractSevenZip %.0f MiB/s, 7zz -mmt1 %.0f MiB/s, throughput ratio %.3f\n", mib / best_ours, mib / best_theirs, best_theirs / best_ours }'
