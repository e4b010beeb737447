# Builds the benchmarks in Release without sanitizers; sourced by the
# benchmark scripts. Sets $bench_build.
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bench_build="${PELRIN_BENCH_BUILD_DIR:-build-bench}"
cmake -S . -B "$bench_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELRIN_SANITIZE=OFF \
  -DPELRIN_BUILD_TESTS=OFF -DPELRIN_BUILD_BENCH=ON >/dev/null
cmake --build "$bench_build" -j "$(nproc)" --target logger_caller_bench md5_file_bench >/dev/null
