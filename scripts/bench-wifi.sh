#!/usr/bin/env bash
# The page's auto latency on the emulated Wi-Fi profiles (clean LAN, busy
# Wi-Fi, back to clean, roaming) in Chromium and WebKit, and reruduz-listen on
# bad Wi-Fi, in the Release build:
# the goals' table of the README. Each session runs in a network namespace of
# its own. Options go to bench/wifi_latency.py (--minutes, --engines, --rows).
set -euo pipefail
cd "$(dirname "$0")/.."
# Setting up and building report on stderr: stdout is the table alone.
bash scripts/setup.sh >&2
build_dir=${BUILD_DIR:-build}
flock /tmp/reruduz-build.lock bash -c "
  cmake -S . -B '$build_dir' -DCMAKE_BUILD_TYPE=Release >/dev/null &&
  cmake --build '$build_dir' -j2 --target reruduz-web reruduz-demo-host reruduz-listen ZuraderoDozo_VST3" >&2
exec /usr/bin/python3 bench/wifi_latency.py --build "$build_dir" "$@"
