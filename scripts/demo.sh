#!/usr/bin/env bash
# Installs the dependencies, builds the installer and runs its main job in a
# fresh Windows environment of its own: it reads its install source, applies
# the command line, chooses its folders and disk, records the channel in the
# registry and logs the configuration it built.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-deps.sh
build="${PELRIN_DEMO_BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELRIN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
root="${PELRIN_WINROOT:-$PWD/$build/demo-root}"
export PELRIN_WINROOT="$root"
exe="$build/src/main/pelrin_install"
"$exe" --version
"$exe" --force-channel 123 --from 2 --create-desktop-link 1 \
  --from-source '{"report_info":{"campaign":"demo"}}'
echo "--- log: $root/drive_c/Users/*/AppData/Local/Temp/Velmora/Pelrin/pelrin_install.log"
tail -n 12 "$root"/drive_c/Users/*/AppData/Local/Temp/Velmora/Pelrin/pelrin_install.log
echo "--- registry:"
"$build/tools/reg/reg" --root "$root" export 'HKLM\SOFTWARE\Velmora' || true
