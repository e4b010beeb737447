#!/usr/bin/env bash
# Caller cost of a log call with 1 and 4 threads, ours and spdlog's
# asynchronous logger side by side, each run in its own process and
# repeated; the log files go to a temporary environment root.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
calls="${1:-200000}"
rounds="${2:-3}"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
export PELRIN_WINROOT="$root/winroot"
for threads in 1 4; do
  for round in $(seq "$rounds"); do
    for kind in pelrin spdlog; do
      "$bench_build/bench/logger_caller_bench" "$kind" "$threads" "$calls"
    done
  done
done
