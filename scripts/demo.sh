#!/usr/bin/env bash
# Installs the dependencies, builds the installer and runs its main job.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-deps.sh
build="${PELRIN_DEMO_BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELRIN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
export PELRIN_WINROOT="${PELRIN_WINROOT:-$PWD/$build/demo-root}"
"$build/src/main/pelrin_install" --version
"$build/src/main/pelrin_install" --help
