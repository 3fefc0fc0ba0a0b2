#!/usr/bin/env bash
# Listen on a phone: builds the web relay if needed and runs it in the
# foreground. Arguments go to reruduz-web (see --help); Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh >/dev/null
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target reruduz-web >/dev/null
config=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")

# Discovery and the page's announcement need avahi: start it if it is not running.
if ! pgrep -x avahi-daemon >/dev/null; then
  bash scripts/dnssd-services.sh up
fi
exec "$build_dir/reruduz-web_artefacts/$config/reruduz-web" "$@"
