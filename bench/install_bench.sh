#!/usr/bin/env bash
# A full install of COUNT components of SIZE_MIB each from the test backend,
# its file rate bounded to RATE bytes/s so that downloading a component takes
# about as long as setting it up (extraction plus a Setup that sleeps
# SETUP_MS). Each round, in a fresh environment root each, both of these,
# the side that goes first alternating from round to round:
#  - parallel: one run of the ordinary install (action 0);
#  - serial: a download-only run (action 1) then an install-only run
#    (action 2, from the list the first cached).
# The task time of a run is taken from its log, from "NotifyStart" to the
# final notification, so the configuration pass is counted on neither side.
# Prints the ratio parallel / (download + install) per round (goal <= 0.7)
# and the installer's peak RSS (GNU time) during the parallel runs.
# Usage: bench/install_bench.sh [ROUNDS=5] [COUNT=4] [SIZE_MIB=64] [RATE=67108864] [SETUP_MS=700]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_build_targets pelrin_install pelrin_test_backend_server
rounds="${1:-5}"
count="${2:-4}"
size_mib="${3:-64}"
rate="${4:-67108864}"
setup_ms="${5:-700}"
dir="$(mktemp -d)"
backend_pid=""
cleanup() {
  [[ -n "$backend_pid" ]] && kill "$backend_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
exe="$bench_build/src/main/pelrin_install"
bench_load

python3 - "$count" "$size_mib" "$setup_ms" >"$dir/manifest.json" <<'PY'
import json, sys
count, size_mib, setup_ms = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
components = [{"name": f"bench_{i}", "type": 14, "version": "1.0.0.1",
               "payload_bytes": size_mib << 20, "setup_sleep_ms": setup_ms} for i in range(count)]
print(json.dumps({"version": "5.2.0.1001", "exp_id": "bench", "components": components}))
PY
"$bench_build/tools/test_backend/pelrin_test_backend" --state-dir "$dir/state" \
  --manifest "$dir/manifest.json" --rate "$rate" >/dev/null &
backend_pid=$!
for _ in $(seq 3000); do [[ -s "$dir/state/ready" ]] && break; sleep 0.1; done
export PELRIN_BACKEND_URL="https://127.0.0.1:$(cat "$dir/state/port")"
export PELRIN_CA_FILE="$dir/state/ca.pem"
common=(--force-channel 123 --from 2 --full-install 1 --sdk-product bench)

# task_seconds LOG: from "NotifyStart" to the last final notification.
task_seconds() {
  python3 - "$1" <<'PY'
import re, sys, datetime
start = end = None
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    m = re.match(r"\[(\d\d-\d\d \d\d:\d\d:\d\d\.\d+)\]", line)
    if not m:
        continue
    t = datetime.datetime.strptime(m.group(1), "%m-%d %H:%M:%S.%f")
    if "[NotifyStart]" in line and start is None:
        start = t
    if "[NotifyComplete]" in line or "[NotifyError]" in line:
        end = t
print(f"{(end - start).total_seconds():.3f}")
PY
}

run() {  # run ROOT ACTION [RSS_FILE]: runs the installer; fails the bench on a failed install
  local root="$1" action="$2"
  export PELRIN_WINROOT="$root"
  if [[ $# -gt 2 ]]; then
    /usr/bin/time -f %M -o "$3" "$exe" "${common[@]}" --install-action "$action" >/dev/null
  else
    "$exe" "${common[@]}" --install-action "$action" >/dev/null
  fi
}

log_of() { ls "$1"/drive_c/Users/*/AppData/Local/Temp/Velmora/Pelrin/pelrin_install.log; }

: >"$dir/ratios"
: >"$dir/parallel"
: >"$dir/serial"
: >"$dir/rss"
run_parallel() {
  local root="$dir/p$round"
  run "$root" 0 "$dir/rss_$round"
  parallel=$(task_seconds "$(log_of "$root")")
  rm -rf "$root"
}
run_serial() {
  local root="$dir/s$round"
  run "$root" 1
  download=$(task_seconds "$(log_of "$root")")
  # The install-only run appends to the same log: time it from its own part.
  mv "$(log_of "$root")" "$dir/download.log"
  run "$root" 2
  install=$(task_seconds "$(log_of "$root")")
  rm -rf "$root"
}
for round in $(seq "$rounds"); do
  if (( round % 2 )); then
    run_parallel
    run_serial
    first=parallel
  else
    run_serial
    run_parallel
    first=serial
  fi
  echo "round $round ($first first): parallel ${parallel}s, download ${download}s + install ${install}s"
  awk -v p="$parallel" -v d="$download" -v i="$install" 'BEGIN { printf "%.4f\n", p / (d + i) }' >>"$dir/ratios"
  echo "$parallel" >>"$dir/parallel"
  awk -v d="$download" -v i="$install" 'BEGIN { printf "%.3f\n", d + i }' >>"$dir/serial"
  awk '{ printf "%.1f\n", $1 / 1024 }' "$dir/rss_$round" >>"$dir/rss"
done
bench_spread "parallel task time (s)" <"$dir/parallel"
bench_spread "serial download + install task time (s)" <"$dir/serial"
bench_spread "ratio parallel / serial (goal <= 0.7)" <"$dir/ratios"
bench_spread "installer peak RSS during the parallel install (MiB)" <"$dir/rss"
bench_load
