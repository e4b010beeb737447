#!/usr/bin/env bash
# Caller cost of a log call with 1 and 4 threads, ours against spdlog's
# asynchronous logger writing the same line bytes, each run in its own
# process, all pinned to the same CPUs (taskset; PELRIN_BENCH_CPUS, by
# default the last five processors: four callers and a writer). spdlog runs
# twice: with a queue the sizes fit (2^18 entries), so that neither side
# ever waits for a full queue, and with its default queue size (8192
# entries), where its callers wait while the queue is full. The three take
# turns going first, for the given number of rounds. Prints every run, then
# per thread count the median over the rounds of p50/p99/p99.9/mean (ns) and
# peak memory (KiB) for each side, and min/median/max of the paired ratios
# ours/spdlog for each spdlog queue size. The log files go to a temporary
# environment root.
#   logger_bench.sh [calls for 1 thread] [calls per thread for 4] [rounds]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_build_targets logger_caller_bench
calls_one="${1:-200000}"
calls_four="${2:-50000}"
rounds="${3:-7}"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
export PELRIN_WINROOT="$root/winroot"
results="$root/results.txt"
last_cpu=$(( $(nproc) - 1 ))
cpus="${PELRIN_BENCH_CPUS:-$(( last_cpu >= 4 ? last_cpu - 4 : 0 ))-$last_cpu}"
echo "pinned to CPUs $cpus"
bench_load
kinds=(pelrin spdlog spdlog-default)
for threads in 1 4; do
  calls=$calls_one
  (( threads == 1 )) || calls=$calls_four
  for round in $(seq "$rounds"); do
    for k in 0 1 2; do
      kind="${kinds[$(((round + k) % 3))]}"
      line=$(taskset -c "$cpus" "$bench_build/bench/logger_caller_bench" "$kind" "$threads" "$calls")
      echo "round $round: $line"
      echo "$round $line" >>"$results"
      # Each run starts from an empty log folder.
      rm -rf "$root/winroot"
    done
  done
done
awk '
  function median(list,    n, v, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; ++i) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; --j) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  function spread(list,    n, v, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; ++i) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; --j) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return sprintf("%.2f/%.2f/%.2f", v[1], median(list), v[n])
  }
  {
    round = $1; kind = $2
    for (i = 3; i <= NF; ++i) { split($i, kv, "="); f[kv[1]] = kv[2] }
    t = f["threads"]; threads[t] = 1
    key = kind SUBSEP t
    split("median p99 p99.9 mean peak_rss", names, " ")
    for (i = 1; i <= 5; ++i) { n = names[i]; all[key, n] = all[key, n] " " f[n]; val[key, round, n] = f[n] }
    rounds[t, round] = 1
  }
  END {
    split("median p99 p99.9 mean peak_rss", names, " ")
    for (t = 1; t <= 4; t += 3) {
      if (!(t in threads)) continue
      printf "threads=%d, median over rounds:\n", t
      for (k = 1; k <= 3; ++k) {
        kind = k == 1 ? "pelrin" : k == 2 ? "spdlog" : "spdlog-default"
        printf "  %-14s p50 %6.0f  p99 %6.0f  p99.9 %7.0f  mean %6.0f ns  peak memory %7.0f KiB\n", kind,
          median(all[kind SUBSEP t, "median"]), median(all[kind SUBSEP t, "p99"]),
          median(all[kind SUBSEP t, "p99.9"]), median(all[kind SUBSEP t, "mean"]),
          median(all[kind SUBSEP t, "peak_rss"])
      }
      for (k = 2; k <= 3; ++k) {
        peer = k == 2 ? "spdlog" : "spdlog-default"
        printf "  ratio pelrin/%s min/median/max:", peer
        for (i = 1; i <= 5; ++i) {
          n = names[i]; list = ""
          for (key in rounds) {
            split(key, tr, SUBSEP)
            if (tr[1] != t) continue
            r = tr[2]
            list = list " " val["pelrin" SUBSEP t, r, n] / val[peer SUBSEP t, r, n]
          }
          printf "  %s %s", (n == "median" ? "p50" : n), spread(list)
        }
        printf "\n"
      }
    }
  }' "$results"
bench_load
