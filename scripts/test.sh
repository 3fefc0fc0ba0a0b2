#!/usr/bin/env bash
# One command for a fresh Debian 12 machine: installs what is missing,
# configures, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh

build_dir=${BUILD_DIR:-build}
build_type=${BUILD_TYPE:-Release}

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="$build_type" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"

# Services the tests need: a system D-Bus and avahi-daemon for DNS-SD, and an
# X server for the windows. Only what is started here is stopped at the end.
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  bash "$root/scripts/dnssd-services.sh" down
}
trap cleanup EXIT

bash "$root/scripts/dnssd-services.sh" up

if [ -z "${DISPLAY:-}" ]; then
  display_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.1; done
  export DISPLAY=":$(cat "$display_file")"
  rm -f "$display_file"
fi

(cd "$build_dir" && ctest --output-on-failure -j"$(nproc)" "$@")

# The tests again under the sanitizers, then the fuzzers, in clang builds
# of their own (the fuzzers share the ASan build).
bash "$root/scripts/sanitize.sh"
bash "$root/scripts/fuzz.sh"
