#!/usr/bin/env bash
# Installs the dependencies, builds the installer and runs its main job in a
# fresh Windows environment of its own, against the local test backend: it
# asks the backend for the device condition (the backend checks the request's
# signature and body), reads its install source, applies the command line,
# chooses its folders and disk, records the channel in the registry and logs
# the configuration and the verdict.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-deps.sh
build="${PELRIN_DEMO_BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELRIN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
root="${PELRIN_WINROOT:-$PWD/$build/demo-root}"
export PELRIN_WINROOT="$root"
exe="$build/src/main/pelrin_install"
backend_state="$build/demo-backend"
rm -f "$backend_state/port"
"$build/tools/test_backend/pelrin_test_backend" --state-dir "$backend_state" \
  --manifest tools/test_backend/default_manifest.json >/dev/null &
backend_pid=$!
trap 'kill "$backend_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do [ -s "$backend_state/port" ] && break; sleep 0.1; done
export PELRIN_BACKEND_URL="https://127.0.0.1:$(cat "$backend_state/port")"
export PELRIN_CA_FILE="$backend_state/ca.pem"
echo "--- test backend at $PELRIN_BACKEND_URL"
"$exe" --version
"$exe" --force-channel 123 --from 2 --create-desktop-link 1 \
  --from-source '{"report_info":{"campaign":"demo"}}'
log=$(ls "$root"/drive_c/Users/*/AppData/Local/Temp/Velmora/Pelrin/pelrin_install.log)
echo "--- log: $log"
tail -n 12 "$log"
echo "--- device condition asked of the backend:"
grep -E 'data_report_analyze|satisfied:|local fallback|device condition:' "$log" | tail -n 4
echo "--- registry:"
"$build/tools/reg/reg" --root "$root" export 'HKLM\SOFTWARE\Velmora' || true
