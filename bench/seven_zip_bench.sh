#!/usr/bin/env bash
# ExtractSevenZip against 7zz on 7z archives (LZMA2, made by 7zz; MiB
# unpacked each, 1 GiB by default) on a warm page cache:
#  - "many files": 256 KiB files only;
#  - "mixed": small files of 1 to 64 KiB for half the size and one large
#    file for the other half.
# Each archive is extracted to a folder on disk (beside the build) and to one
# on a tmpfs (/dev/shm, or PELRIN_BENCH_TMPFS): on disk the writes' noise can
# hide a gap in CPU time that the tmpfs shows. Our side is paired with
# `7zz x -mmt1` (one thread, as ours) and with `7zz x` (its default threads);
# each side is timed as a whole process, the three take turns going first.
# Prints every round, then per archive and target min/median/max of the
# paired ratios seven_zip_extract_bench time / 7zz time (below 1: ours is
# faster).
#   seven_zip_bench.sh [MiB] [rounds]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_build_targets seven_zip_extract_bench
size_mib="${1:-1024}"
rounds="${2:-5}"
tmpfs_root="${PELRIN_BENCH_TMPFS:-/dev/shm}"
if [[ "$(stat -f -c %T "$tmpfs_root" 2>/dev/null)" != tmpfs ]]; then
  echo "$tmpfs_root is not a tmpfs (set PELRIN_BENCH_TMPFS)" >&2
  exit 2
fi
dir="$(mktemp -d)"
disk_dir="$(mktemp -d -p "$bench_build")"
tmpfs_dir="$(mktemp -d -p "$tmpfs_root")"
trap 'rm -rf "$dir" "$disk_dir" "$tmpfs_dir"' EXIT
bench_load

# Base64 text of random bytes: compressible about as much as program files.
python3 - "$dir/many" "$dir/mixed" "$size_mib" <<'PY'
import base64, os, random, sys
many, mixed, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
def text(size):
    return base64.encodebytes(os.urandom(size * 3 // 4 + 3))[:size]
for i in range(mib * 4):
    d = os.path.join(many, "d%03d" % (i // 256))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        f.write(text(262144))
rng = random.Random(49)
left, i = (mib << 20) // 2, 0
while left > 0:
    size = min(left, rng.randint(1, 64) << 10)
    d = os.path.join(mixed, "d%03d" % (i // 256))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "s%06d.bin" % i), "wb") as f:
        f.write(text(size))
    left -= size
    i += 1
with open(os.path.join(mixed, "large.bin"), "wb") as f:
    for _ in range(mib // 2):
        f.write(text(1 << 20))
PY
for kind in many mixed; do
  (cd "$dir/$kind" && 7zz a -bd -bso0 -bsp0 -m0=lzma2 -mx=5 "$dir/$kind.7z" . >/dev/null)
  rm -rf "${dir:?}/$kind"
  cat "$dir/$kind.7z" >/dev/null  # warm the page cache
done

# extract_s VAR SIDE ARCHIVE OUT: a clean OUT, then SIDE's extraction timed.
extract_s() {
  local -n _out_s="$1"
  local side="$2" archive="$3" out="$4"
  rm -rf "$out"
  case "$side" in
    ours) bench_time_s _out_s "$bench_build/bench/seven_zip_extract_bench" "$archive" "$out" ;;
    mmt1) bench_time_s _out_s 7zz x -mmt1 -bd -bso0 -bsp0 -o"$out" "$archive" ;;
    mt) bench_time_s _out_s 7zz x -bd -bso0 -bsp0 -o"$out" "$archive" ;;
  esac
}

sides=(ours mmt1 mt)
for kind in many mixed; do
  for target in disk tmpfs; do
    if [[ "$target" == disk ]]; then out="$disk_dir/out"; else out="$tmpfs_dir/out"; fi
    : >"$dir/r_mmt1"
    : >"$dir/r_mt"
    for round in $(seq "$rounds"); do
      declare -A took=()
      for k in 0 1 2; do
        side="${sides[$(((round + k) % 3))]}"
        extract_s seconds "$side" "$dir/$kind.7z" "$out"
        took[$side]="$seconds"
      done
      rm -rf "$out"
      awk -v a="${took[ours]}" -v b="${took[mmt1]}" 'BEGIN { printf "%.4f\n", a / b }' >>"$dir/r_mmt1"
      awk -v a="${took[ours]}" -v b="${took[mt]}" 'BEGIN { printf "%.4f\n", a / b }' >>"$dir/r_mt"
      awk -v k="$kind" -v t="$target" -v r="$round" -v a="${took[ours]}" -v b="${took[mmt1]}" -v c="${took[mt]}" \
        -v mib="$size_mib" 'BEGIN {
        printf "%s to %s, round %d: ours %.3f s (%.0f MiB/s), 7zz -mmt1 %.3f s, 7zz %.3f s; ratios %.3f, %.3f\n",
          k, t, r, a, mib / a, b, c, a / b, a / c }'
    done
    bench_spread "$kind to $target: time ratio seven_zip_extract_bench / 7zz -mmt1" <"$dir/r_mmt1"
    bench_spread "$kind to $target: time ratio seven_zip_extract_bench / 7zz (multi-threaded)" <"$dir/r_mt"
  done
done
bench_load
