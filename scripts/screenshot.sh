#!/usr/bin/env bash
# Renders the plug-in window in its connected state (a real transport with a
# listener named "Studio Phone" registered over UDP) into docs/window.png.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build_dir=${BUILD_DIR:-build}

bash scripts/setup.sh
cmake -S . -B "$build_dir" >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target editor_tests

mkdir -p docs
xvfb-run -a env RERUDUZ_SCREENSHOT="$root/docs/window.png" \
  "$build_dir/editor_tests" --gtest_filter='EditorRendering.*'
echo "wrote docs/window.png"
