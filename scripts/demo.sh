#!/usr/bin/env bash
# Installs the dependencies, builds the installer and runs its main job in a
# fresh Windows environment of its own, against the local test backend: after
# its configuration pass (device condition, install source, command line,
# folders and disk) it fetches the component list, downloads each component
# archive, checks its MD5, extracts it, runs its Setup and writes the
# product's registry values, then hands over to the product (the test product
# installed as Pelrin.exe). The script shows the installer's version before
# the run, then how the product was started, the installed folders, the
# registry export, the log's last lines (indented) and the analytics events
# the test backend's collector received (each name once, with its count, in
# the order of its first arrival).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-deps.sh
build="${PELRIN_DEMO_BUILD_DIR:-build}"
# The build's output is shown only when it fails; it stays in the build
# folder either way. Meanwhile one line shows how far it is (ninja's "[n/m]"
# steps), updated in place on a terminal.
mkdir -p "$build"
build_log="$build/demo-build.log"
echo "--- building the installer in $build (output: $build_log)"
build_progress() {
  awk -v log_file="$1" -v tty="$([ -t 1 ] && echo 1 || echo 0)" '
    { print > log_file; fflush(log_file) }
    match($0, /^\[[0-9]+\/[0-9]+\]/) {
      split(substr($0, 2, RLENGTH - 2), step, "/")
      line = sprintf("--- build: %d of %d steps done", step[1], step[2])
      if (tty) { printf "\r%s", line; fflush() }
    }
    END { if (line != "") printf (tty ? "\n" : "%s\n"), line }'
}
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELRIN_BUILD_TESTS=OFF &&
  cmake --build "$build" -j "$(nproc)"; } 2>&1 | build_progress "$build_log"; then
  cat "$build_log"
  echo "--- the build failed; its output is above"
  exit 1
fi
if [ -z "${PELRIN_WINROOT:-}" ]; then
  # A fresh environment of the demo's own every time: it shows a first install.
  root="$PWD/$build/demo-root"
  rm -rf "$root"
else
  root="$PELRIN_WINROOT"
fi
export PELRIN_WINROOT="$root"
exe="$build/src/main/pelrin_install"
backend_state="$build/demo-backend"
rm -f "$backend_state/ready" "$backend_state/collected_events"
# The demo's list: default_manifest.json, whose product component also
# carries the test product as Pelrin.exe and a Setup that puts it in the
# versioned folder <InstallPath>\Application\<Version> and records the
# Version the hand-over reads (the paths depend on the build folder).
manifest="$build/demo-manifest.json"
build_path="$(cd "$build" && pwd)"
python3 - tools/test_backend/default_manifest.json "$manifest" "$build_path/tools/test_product/pelrin_test_product" \
  "$build_path/tools/reg/reg" <<'PY'
import json, shlex, sys
source, target, product, reg = sys.argv[1:5]
with open(source) as f:
    manifest = json.load(f)
for component in manifest["components"]:
    if component["type"] != 1:
        continue
    version = component["version"]
    component["files"]["Pelrin.exe"] = {"from": product}
    component["setup_script"] = "\n".join([
        f"{shlex.quote(reg)} --root \"$PELRIN_WINROOT\" add 'HKLM\\SOFTWARE\\Velmora\\Pelrin\\Pelrin'"
        f" /v Version /d {shlex.quote(version)} /f >/dev/null",
        f"app=\"$PELRIN_WINROOT/drive_c/Program Files/Velmora/Pelrin/Application/{version}\"",
        "mkdir -p \"$app\"",
        "cp \"$(dirname \"$0\")/Pelrin.exe\" \"$app/Pelrin.exe\""])
with open(target, "w") as f:
    json.dump(manifest, f, indent=1)
PY
"$build/tools/test_backend/pelrin_test_backend" --state-dir "$backend_state" \
  --manifest "$manifest" \
  --collector-key tools/test_backend/keys/analytics_rsa_private.pem >/dev/null &
backend_pid=$!
trap 'kill "$backend_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 300); do [ -s "$backend_state/ready" ] && break; sleep 0.1; done
export PELRIN_BACKEND_URL="https://127.0.0.1:$(cat "$backend_state/port")"
export PELRIN_CA_FILE="$backend_state/ca.pem"
export PELRIN_COLLECTOR="127.0.0.1:$(cat "$backend_state/collector_port")"
echo "--- test backend at $PELRIN_BACKEND_URL"
# The product the installer hands over to records how it was started, then
# ends by itself.
export PELRIN_TEST_PRODUCT_RECORD="$build_path/demo-product.jsonl"
export PELRIN_TEST_PRODUCT_LIFETIME_MS=3000
rm -f "$PELRIN_TEST_PRODUCT_RECORD"
echo "--- installer version: $("$exe" --version)"
# The installer window needs a display: without one of the session's, a
# virtual one (Xvfb) of the demo's own with a coloured desktop, whose
# pictures are saved while the installer runs (one PNG each time the screen
# changes). No compositing manager runs there, so the window is shaped to
# its card and the desktop shows around it.
xvfb_pid=""
if [ -z "${DISPLAY:-}" ]; then
  display_file="$build_path/demo-display"
  rm -f "$display_file"
  # -noreset: the desktop's colour stays when xsetroot, its last client,
  # leaves, as on a desktop whose session runs.
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$display_file" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 300); do [ -s "$display_file" ] && break; sleep 0.1; done
  export DISPLAY=":$(cat "$display_file")"
  xsetroot -solid '#5b7ea4'
fi
trap 'kill "$backend_pid" ${xvfb_pid:+"$xvfb_pid"} 2>/dev/null || true' EXIT
shots="$build_path/demo-screenshots"
rm -rf "$shots" && mkdir -p "$shots"
status=0
# Install mode 1: the install starts at once, without a click.
"$exe" --force-channel 123 --from 2 --full-install 1 --create-desktop-link 1 \
  --from-source '{"install_mode":1,"report_info":{"campaign":"demo"}}' &
installer_pid=$!
n=0
while kill -0 "$installer_pid" 2>/dev/null; do
  # scrot reads the screen as it shows: xwd reads a screen whose windows
  # have visuals or colormaps of their own window by window, unshaped, and
  # would show a black frame around the card that is not on the screen.
  if scrot --overwrite "$shots/next.png" 2>/dev/null; then
    last=$(ls "$shots"/screen_*.png 2>/dev/null | tail -n 1 || true)
    if [ -z "$last" ] || ! cmp -s "$last" "$shots/next.png"; then
      n=$((n + 1))
      mv "$shots/next.png" "$(printf '%s/screen_%03d.png' "$shots" "$n")"
    fi
  fi
  sleep 0.3
done
rm -f "$shots/next.png"
wait "$installer_pid" || status=$?
echo "--- exit code: $status"
echo "--- screenshots of the installer window while it ran ($n): $shots"
echo "--- the product after the hand-over ($PELRIN_TEST_PRODUCT_RECORD):"
for _ in $(seq 1 100); do [ -s "$PELRIN_TEST_PRODUCT_RECORD" ] && break; sleep 0.1; done
cat "$PELRIN_TEST_PRODUCT_RECORD" 2>/dev/null || echo "(not started)"
echo "--- installed component folders:"
(cd "$root/drive_c" && find "Program Files/Velmora" -maxdepth 4 | sort)
echo "--- registry:"
"$build/tools/reg/reg" --root "$root" export 'HKLM\SOFTWARE\Velmora' || true
log=$(ls "$root"/drive_c/Users/*/AppData/Local/Temp/Velmora/Pelrin/pelrin_install.log)
# Indented, so that the log's own lines stand apart from the script's: the
# log ends with its "log end" line and a rule of '=' that are the log's,
# not a report of a sanitizer.
echo "--- the log's last 20 lines, its RecordEvent lines left out, indented ($log);" \
  "a log ends with its own \"log end\" line and a rule of '=':"
grep -v 'RecordEvent' "$log" | tail -n 20 | sed 's/^/    /'
# The backend writes what its analytics collector decoded when it stops.
kill "$backend_pid" 2>/dev/null || true
wait "$backend_pid" 2>/dev/null || true
events="$backend_state/collected_events"
echo "--- analytics events the collector received: $(wc -l <"$events" 2>/dev/null || echo 0)," \
  "each name once with its count, in the order the first of them arrived:"
# Each line is "<sequence> <name> <parameters>".
awk '!($2 in count) { order[++names] = $2 } { ++count[$2] }
  END { for (i = 1; i <= names; ++i) printf "%7d %s\n", count[order[i]], order[i] }' "$events" 2>/dev/null || true
exit "$status"
