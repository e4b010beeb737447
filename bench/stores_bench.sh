#!/usr/bin/env bash
# The local stores against the sqlite3 command-line tool running the same
# statements with the same pragmas (store_bench --print-sql writes them), in
# alternating rounds (taking turns going first). Cases:
#   per-save  open, pragmas, create statement, one replace, close - per save
#   open      one replace on a connection that stays open
#   reads     one select of a key among a thousand 2 KiB rows
# Ours is store_bench's time per operation; the tool's is the time of a run
# of COUNT operations less that of the same run without them, divided by
# COUNT, so its process start and opening are not charged to it. Prints every
# round, then min/median/max of each side and of the paired ratio ours/sqlite3.
#   stores_bench.sh [rounds]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_build_targets store_bench
rounds="${1:-7}"
(( rounds >= 7 )) || echo "note: fewer than 7 rounds" >&2
command -v sqlite3 >/dev/null || { echo "sqlite3 is not installed" >&2; exit 1; }
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
store_bench="$bench_build/bench/stores/store_bench"
declare -A bench_name=([per-save]=BM_ReplaceInstallStatePerSave [open]=BM_ReplaceInstallStateOpen
                       [reads]=BM_ConfigTableGet)
declare -A count=([per-save]=200 [open]=500 [reads]=20000)
cases=(per-save open reads)

run_sqlite() { sqlite3 -batch <"$1"; }

# Nanoseconds per operation of one store_bench case.
ours_ns() {
  "$store_bench" --benchmark_filter="^${bench_name[$1]}/real_time\$" --benchmark_format=csv 2>/dev/null |
    awk -F, -v name="\"${bench_name[$1]}/real_time\"" '
      $1 == name { t = $3; u = $5; gsub(/"/, "", u)
                   f = (u == "ns") ? 1 : (u == "us") ? 1e3 : (u == "ms") ? 1e6 : 1e9
                   printf "%.0f", t * f }'
}

# Nanoseconds per operation of the sqlite3 tool on the same statements.
theirs_ns() {
  local c="$1" n="${count[$1]}" db="$dir/$1.db" full empty
  rm -f "$db" "$db-wal" "$db-shm"
  if [[ "$c" == reads ]]; then
    "$store_bench" --print-sql reads-setup 0 "$db" >"$dir/setup.sql"
    sqlite3 -batch <"$dir/setup.sql" >/dev/null
  fi
  "$store_bench" --print-sql "$c" "$n" "$db" >"$dir/full.sql"
  "$store_bench" --print-sql "$c" 0 "$db" >"$dir/empty.sql"
  bench_time_s empty run_sqlite "$dir/empty.sql"
  bench_time_s full run_sqlite "$dir/full.sql"
  awk -v a="$full" -v b="$empty" -v n="$n" 'BEGIN { printf "%.0f", (a - b) / n * 1e9 }'
}

: >"$dir/results"
for round in $(seq "$rounds"); do
  for c in "${cases[@]}"; do
    if (( round % 2 )); then
      ours=$(ours_ns "$c"); theirs=$(theirs_ns "$c")
    else
      theirs=$(theirs_ns "$c"); ours=$(ours_ns "$c")
    fi
    echo "round $round: $c: store_bench $ours ns, sqlite3 $theirs ns per operation"
    echo "$c $ours $theirs" >>"$dir/results"
  done
done
for c in "${cases[@]}"; do
  awk -v c="$c" '$1 == c { print $2 / 1000 }' "$dir/results" | bench_spread "$c store_bench us"
  awk -v c="$c" '$1 == c { print $3 / 1000 }' "$dir/results" | bench_spread "$c sqlite3 us"
  awk -v c="$c" '$1 == c && $3 > 0 { print $2 / $3 }' "$dir/results" | bench_spread "$c ratio store_bench / sqlite3"
done
bench_load
