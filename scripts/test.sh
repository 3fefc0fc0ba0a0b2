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

# Work that runs beside the tests at idle priority: it only gets the CPU
# time the tests leave, which is much of it while they wait on real time.
# In a process group of its own, so that cleanup stops all of it.
idle=(nice -n 19)
chrt -i 0 true 2>/dev/null && idle=(chrt -i 0)
in_background() {
  local log=$1
  shift
  set -m
  "${idle[@]}" "$@" > "$log" 2>&1 &
  background_pid=$!
  set +m
}
# Waits for it, shows its output, and fails the command if it failed.
finish_background() {
  local log=$1 status=0
  wait "$background_pid" || status=$?
  background_pid=""
  cat "$log"
  [ "$status" -eq 0 ] || exit "$status"
}

# The sanitizer and fuzzer builds (clang, build directories of their own)
# compile while ctest runs the tests that do not play through a browser. The
# browser tests, whose timing is real time, run after the builds on an
# otherwise idle machine (even at idle priority, work on both cores stalls
# them), and the fuzzers run once those are done too.
# The sanitizer tests need the port that ctest's tests hold: they run after.
ready="$build_dir/sanitizer-builds.done"
tested="$build_dir/ctest.done"
rm -f "$ready" "$tested"
in_background "$build_dir/background.log" env RERUDUZ_READY="$ready" RERUDUZ_TESTED="$tested" bash -c '
  RERUDUZ_BUILD_ONLY=1 bash scripts/sanitize.sh address &&
  RERUDUZ_BUILD_ONLY=1 bash scripts/fuzz.sh &&
  RERUDUZ_BUILD_ONLY=1 bash scripts/sanitize.sh thread &&
  touch "$RERUDUZ_READY" &&
  while [ ! -e "$RERUDUZ_TESTED" ]; do sleep 1; done &&
  RERUDUZ_PREBUILT=1 bash scripts/fuzz.sh'
(cd "$build_dir" && ctest --output-on-failure -j"$(nproc)" --label-exclude browser "$@")
phase "ctest without the browser tests done"
# A failed build ends the command with its log.
while [ ! -e "$ready" ] && kill -0 "$background_pid" 2>/dev/null; do sleep 1; done
[ -e "$ready" ] || finish_background "$build_dir/background.log"
phase "sanitizer builds done"
(cd "$build_dir" && ctest --output-on-failure --label-regex browser "$@")
touch "$tested"
phase "browser tests done"

# The tests under the sanitizers, beside the fuzzers. Neither configuring nor
# building, the fuzzers leave the directory to the sanitizer script's own
# no-op configure.
bash "$root/scripts/sanitize.sh"
phase "sanitizers done"
finish_background "$build_dir/background.log"
phase "fuzzers done"
