#!/usr/bin/env bash
# Installs the dependencies, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite through CTest.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-deps.sh
build="${PELRIN_TEST_BUILD_DIR:-build-test}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELRIN_SANITIZE=ON -DPELRIN_BUILD_TESTS=ON >/dev/null
# The libraries follow the layer order and include only what they depend on,
# and JSON is parsed only by the parser that limits its nesting.
python3 scripts/check-deps.py "$build"
cmake --build "$build" -j "$(nproc)"
# Any sanitizer report ends the test process with a failure.
export ASAN_OPTIONS="abort_on_error=0:halt_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
jobs=$(( $(nproc) * 2 ))
cd "$build"
ctest -j "$jobs" --output-on-failure --timeout 300
