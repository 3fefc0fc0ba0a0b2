#!/usr/bin/env bash
# One command for a fresh Debian 12 machine: installs what is missing,
# configures, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

started=$(date +%s)
phase() { echo "test: $1 after $(( $(date +%s) - started )) s"; }

bash scripts/setup.sh

build_dir=${BUILD_DIR:-build}
build_type=${BUILD_TYPE:-Release}

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="$build_type" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
phase "set-up and build done"

# Services the tests need: a system D-Bus and avahi-daemon for DNS-SD, and an
# X server for the windows. Only what is started here is stopped at the end.
xvfb_pid=""
background_pid=""
cleanup() {
  [ -n "$background_pid" ] && kill -- -"$background_pid" 2>/dev/null || true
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

# The sanitizer and fuzzer builds (clang, build directories of their own)
# compile meanwhile at idle priority: they only get the CPU time the tests
# leave, which is much of it while the tests wait on real time, and finish
# with the machine to themselves once the tests are done.
idle=(nice -n 19)
chrt -i 0 true 2>/dev/null && idle=(chrt -i 0)
set -m
RERUDUZ_BUILD_ONLY=1 "${idle[@]}" bash -c 'bash scripts/sanitize.sh && bash scripts/fuzz.sh' \
  > "$build_dir/background-builds.log" 2>&1 &
background_pid=$!
set +m

(cd "$build_dir" && ctest --output-on-failure -j"$(nproc)" "$@")
phase "ctest done"

if wait "$background_pid"; then
  cat "$build_dir/background-builds.log"
else
  echo "test: the background builds failed; building again in the foreground, which shows why"
fi
background_pid=""

# The tests again under the sanitizers, then the fuzzers (sharing the ASan build).
bash "$root/scripts/sanitize.sh"
phase "sanitizers done"
bash "$root/scripts/fuzz.sh"
phase "fuzzers done"
