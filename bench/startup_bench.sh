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
# the run is headless. Each run's configuration pass, from its start to the
# log's "global config:" line (the log's times are in milliseconds), is
# reported apart from the whole run. Prints every round, min/median/max of
# each time and of the time over the floor, and, when strace is installed,
# the system calls of one run. With a baseline program (another build of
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
# config_ms ROOT STARTED: ms from STARTED (seconds since the epoch) to the
# last "global config:" line of the log under ROOT; -1 when there is none.
config_ms() {
  python3 - "$1" "$2" <<'PY'
import datetime, glob, re, sys
root, started = sys.argv[1], float(sys.argv[2])
when = None
for log in glob.glob(root + "/drive_c/Users/*/AppData/Local/Temp/Velmora/Pelrin/pelrin_install.log"):
    for line in open(log, encoding="utf-8", errors="replace"):
        m = re.match(r"\[(\d\d-\d\d \d\d:\d\d:\d\d\.\d+)\] .*global config: ", line)
        if m:
            when = m.group(1)
if when is None:
    print(-1)
else:
    year = datetime.datetime.fromtimestamp(started).year
    t = datetime.datetime.strptime(f"{year}-{when}", "%Y-%m-%d %H:%M:%S.%f").timestamp()
    print(f"{(t - started) * 1000:.1f}")
PY
}
next_run >/dev/null  # the kept root exists from here on
base=0
[ -z "$baseline" ] || baseline_run >/dev/null
: >"$dir/times"
base_config=-1
time_first() {
  bench_time_s first first_run "$round"
  first_config=$(config_ms "$dir/fresh-$round" "$bench_started")
}
time_next() {
  bench_time_s next next_run
  next_config=$(config_ms "$dir/kept" "$bench_started")
}
time_base() {
  [ -n "$baseline" ] || return 0
  bench_time_s base baseline_run
  base_config=$(config_ms "$dir/kept-baseline" "$bench_started")
}
for round in $(seq "$rounds"); do
  if (( round % 2 )); then
    bench_time_s floor "${floor_cmd[@]}"
    time_first
    time_next
    time_base
  else
    time_base
    time_next
    time_first
    bench_time_s floor "${floor_cmd[@]}"
  fi
  rm -rf "$dir/fresh-$round"
  awk -v r="$round" -v f="$floor" -v a="$first" -v b="$next" -v c="$base" -v ac="$first_config" \
    -v bc="$next_config" -v cc="$base_config" 'BEGIN {
    printf "round %d: /bin/true %.1f ms, first run %.1f ms (configuration %.1f ms), next run %.1f ms" \
      " (configuration %.1f ms)", r, f * 1000, a * 1000, ac, b * 1000, bc
    if (c > 0) printf ", baseline next run %.1f ms (configuration %.1f ms)", c * 1000, cc
    printf "\n" }'
  echo "$floor $first $next $base $first_config $next_config $base_config" >>"$dir/times"
done
awk '{ print $1 * 1000 }' "$dir/times" | bench_spread "/bin/true ms"
awk '{ print $2 * 1000 }' "$dir/times" | bench_spread "first run ms"
awk '{ print $3 * 1000 }' "$dir/times" | bench_spread "next run ms"
awk '{ print ($2 - $1) * 1000 }' "$dir/times" | bench_spread "first run over the floor ms"
awk '{ print ($3 - $1) * 1000 }' "$dir/times" | bench_spread "next run over the floor ms"
awk '$5 >= 0 { print $5 }' "$dir/times" | bench_spread "first run configuration pass (start to \"global config:\") ms"
awk '$6 >= 0 { print $6 }' "$dir/times" | bench_spread "next run configuration pass (start to \"global config:\") ms"
awk '$5 >= 0 { print $2 * 1000 - $5 }' "$dir/times" | bench_spread "first run after the configuration pass ms"
awk '$6 >= 0 { print $3 * 1000 - $6 }' "$dir/times" | bench_spread "next run after the configuration pass ms"
if [ -n "$baseline" ]; then
  awk '{ print $4 * 1000 }' "$dir/times" | bench_spread "baseline next run ms"
  awk '{ print $3 / $4 }' "$dir/times" | bench_spread "next run / baseline next run"
  awk '$6 > 0 && $7 > 0 { print $7 }' "$dir/times" | bench_spread "baseline next run configuration pass ms"
  awk '$6 > 0 && $7 > 0 { print $6 / $7 }' "$dir/times" | bench_spread "next run / baseline next run, configuration pass"
fi
if command -v strace >/dev/null; then
  PELRIN_WINROOT="$dir/kept" strace -f -o "$dir/trace" "$exe" "${args[@]}" >/dev/null || true
  echo "system calls of a next run: $(grep -vc 'resumed>\|exited with\|+++' "$dir/trace")," \
    "mount-table opens $(grep -c 'open.*mountinfo' "$dir/trace")," \
    "readlink $(grep -c 'readlink(' "$dir/trace")"
fi
bench_load
