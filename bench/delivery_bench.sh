#!/usr/bin/env bash
# The analytics delivery engine: the request store's insert/delete rate and
# events per second end to end to the test backend's collector on loopback,
# with the transport's own 300 ms worker cycle and with a 10 ms cycle (what
# the engine does when the cycle is not the limit). Three rounds each.
#   bash bench/delivery_bench.sh [EVENTS]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_build_targets delivery_bench
events="${1:-200}"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in 1 2 3; do
  "$bench_build/bench/report/delivery_bench" --events "$events"
  "$bench_build/bench/report/delivery_bench" --events "$events" --cycle-ms 10 | grep '^deliver'
done
