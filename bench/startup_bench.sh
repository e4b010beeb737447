#!/usr/bin/env bash
# Start-up cost of the installer's configuration pass (the run scripts/demo.sh
# shows: install source, command line, folders and disk, registry, log)
# against a trivial process start (/bin/true), each timed as a whole process,
# alternating (and taking turns going first) for the given number of rounds.
# "first run" uses a fresh environment root (registry databases and folders
# created), "next run" the root of the runs before. The backend and the
# collector point at a closed loopback port, so the install-source request
# fails at once instead of waiting for name resolution, and the component
# list is asked again without the pause between its retries. No display:
# the run is headless. Prints every round, min/median/max of each time and
# of the time over the floor, and, when strace is installed, the system
# calls of one run. With a baseline program (another build of
# pelrin_install, e.g. of the branch point) its next run is timed in the
# same rounds too, and the ratio of the two next runs printed.
#   startup_bench.sh [rounds] [baseline program]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_build_targets pelrin_install
rounds="${1:-15}"
baseline="${2:-}"
(( rounds >= 7 )) || echo "note: fewer than 7 rounds" >&2
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
export PELRIN_BACKEND_URL=https://127.0.0.1:9 PELRIN_BACKEND_TEST_URL1=https://127.0.0.1:9 \
  PELRIN_BACKEND_TEST_URL2=https://127.0.0.1:9 PELRIN_COLLECTOR=127.0.0.1:9 PELRIN_TESTING_UPDATE_RETRY_MS=1
unset DISPLAY WAYLAND_DISPLAY
exe="$PWD/$bench_build/src/main/pelrin_install"
args=(--force-channel 123 --from 2 --create-desktop-link 1 --from-source '{"report_info":{"campaign":"bench"}}')
floor_cmd=(/bin/true)
# Without a component list the run ends with 1 (nothing to install): its
# start-up and shut-down are what is timed.
first_run() { PELRIN_WINROOT="$dir/fresh-$1" "$exe" "${args[@]}" || true; }
next_run() { PELRIN_WINROOT="$dir/kept" "$exe" "${args[@]}" || true; }
baseline_run() { PELRIN_WINROOT="$dir/kept-baseline" "$baseline" "${args[@]}" || true; }
next_run >/dev/null  # the kept root exists from here on
base=0
[ -z "$baseline" ] || baseline_run >/dev/null
: >"$dir/times"
for round in $(seq "$rounds"); do
  if (( round % 2 )); then
    bench_time_s floor "${floor_cmd[@]}"
    bench_time_s first first_run "$round"
    bench_time_s next next_run
    [ -z "$baseline" ] || bench_time_s base baseline_run
  else
    [ -z "$baseline" ] || bench_time_s base baseline_run
    bench_time_s next next_run
    bench_time_s first first_run "$round"
    bench_time_s floor "${floor_cmd[@]}"
  fi
  rm -rf "$dir/fresh-$round"
  awk -v r="$round" -v f="$floor" -v a="$first" -v b="$next" -v c="$base" 'BEGIN {
    printf "round %d: /bin/true %.1f ms, first run %.1f ms, next run %.1f ms", r, f * 1000, a * 1000, b * 1000
    if (c > 0) printf ", baseline next run %.1f ms", c * 1000
    printf "\n" }'
  echo "$floor $first $next $base" >>"$dir/times"
done
awk '{ print $1 * 1000 }' "$dir/times" | bench_spread "/bin/true ms"
awk '{ print $2 * 1000 }' "$dir/times" | bench_spread "first run ms"
awk '{ print $3 * 1000 }' "$dir/times" | bench_spread "next run ms"
awk '{ print ($2 - $1) * 1000 }' "$dir/times" | bench_spread "first run over the floor ms"
awk '{ print ($3 - $1) * 1000 }' "$dir/times" | bench_spread "next run over the floor ms"
if [ -n "$baseline" ]; then
  awk '{ print $4 * 1000 }' "$dir/times" | bench_spread "baseline next run ms"
  awk '{ print $3 / $4 }' "$dir/times" | bench_spread "next run / baseline next run"
fi
if command -v strace >/dev/null; then
  PELRIN_WINROOT="$dir/kept" strace -f -o "$dir/trace" "$exe" "${args[@]}" >/dev/null || true
  echo "system calls of a next run: $(grep -vc 'resumed>\|exited with\|+++' "$dir/trace")," \
    "mount-table opens $(grep -c 'open.*mountinfo' "$dir/trace")," \
    "readlink $(grep -c 'readlink(' "$dir/trace")"
fi
bench_load
