#!/usr/bin/env bash
# Installs the dependencies, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite through CTest;
# then builds the tests that start threads with ThreadSanitizer, in a folder
# of their own, and runs them.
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
(cd "$build" && ctest -j "$jobs" --output-on-failure --timeout 300)

# The ThreadSanitizer pass: the program end to end (install runs with and
# without a window on a virtual display, start-up under many starts at
# once, stop signals and lost displays; the installer, test backend and
# test product it starts are built with the sanitizer too), the start-up
# runs, the messaging layer's two-process peers, analytics delivery, the
# download kit, the task runner, the logger and the UI kit on a display.
# The installer's window tests (wrapper_test) are left out for the time
# the pass may take. A report ends the process that made it with a failure;
# a child's report also fails the test that started it (tests/support/
# test_main.cpp). Reports inside third-party libraries are suppressed, each
# for its reason, in scripts/tsan.supp.
# PELRIN_TSAN_PASS=0 leaves it out (a quicker local run).
if [ "${PELRIN_TSAN_PASS:-1}" = 0 ]; then exit 0; fi
tsan_build="${PELRIN_TSAN_BUILD_DIR:-build-tsan}"
tsan_tests=(install_run_tests startup_run_tests ipc_tests report_delivery_tests teemo_tests base_task_tests
            base_logger_tests ui_kit_tests)
cmake -S . -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELRIN_SANITIZE=thread -DPELRIN_BUILD_TESTS=ON >/dev/null
cmake --build "$tsan_build" -j "$(nproc)" --target "${tsan_tests[@]}"
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
tsan_labels="^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
# Its tests share twice as many slots as there are processors, as the first
# pass's do. The hand-over test's child must tell the window it is ready
# within the program's own 5 s of its start, which a ThreadSanitizer build of
# it, slowed several times over, does not do reliably; the other passes run it.
(cd "$tsan_build" && ctest -j "$jobs" -L "$tsan_labels" -E '^InstallRun\.WindowHandsOverToANewerInstaller' \
   --output-on-failure --timeout 300)
