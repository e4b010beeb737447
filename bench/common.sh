# Sourced by the benchmark scripts: configures the Release build without
# sanitizers (through ccache when it is installed), sets $bench_build and
# offers the helpers below.
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bench_build="${PELRIN_BENCH_BUILD_DIR:-build-bench}"
bench_launcher=()
if command -v ccache >/dev/null; then
  bench_launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$bench_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELRIN_SANITIZE=OFF \
  -DPELRIN_BUILD_TESTS=OFF -DPELRIN_BUILD_BENCH=ON "${bench_launcher[@]}" >/dev/null

# bench_build_targets TARGET...: builds what a script runs.
bench_build_targets() {
  cmake --build "$bench_build" -j "$(nproc)" --target "$@" >/dev/null
}

# bench_time_s VAR CMD...: runs CMD as a whole process, its output to
# $bench_out, and stores its wall time in seconds in VAR; $bench_started
# keeps when it started (seconds since the epoch). Both sides of every
# comparison are timed this way.
bench_out=/dev/null
bench_started=0
bench_time_s() {
  local -n _seconds="$1"
  shift
  local start="$EPOCHREALTIME"
  bench_started="$start"
  "$@" >"$bench_out"
  local end="$EPOCHREALTIME"
  _seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
}

# bench_spread LABEL: min, median and max of the numbers on standard input.
bench_spread() {
  sort -g | awk -v label="$1" '
    { v[NR] = $1 }
    END {
      if (NR == 0) exit
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%s: min %.3f median %.3f max %.3f (%d rounds)\n", label, v[1], m, v[NR], NR }'
}

# Printed with every result: the machine is shared, so figures are noisy.
bench_load() {
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
}

# bench_free_port: a TCP port free on the loopback address now, for a
# server the script starts.
bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
