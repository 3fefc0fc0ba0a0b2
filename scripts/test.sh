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
# with the machine to themselves once the tests are done. A failed build
# fails the command here, its log's end shown.
idle=(nice -n 19)
chrt -i 0 true 2>/dev/null && idle=(chrt -i 0)
set -m
RERUDUZ_BUILD_ONLY=1 "${idle[@]}" bash -c 'bash scripts/sanitize.sh && bash scripts/fuzz.sh' \
  > "$build_dir/background-builds.log" 2>&1 &
background_pid=$!
set +m

(cd "$build_dir" && ctest --output-on-failure -j"$(nproc)" "$@")
phase "ctest done"

background_status=0
wait "$background_pid" || background_status=$?
background_pid=""
cat "$build_dir/background-builds.log"
[ "$background_status" -eq 0 ] || exit "$background_status"

# The tests again under the sanitizers; the fuzzers (sharing the ASan build)
# run meanwhile at idle priority, on the CPU those tests leave while they
# wait on real time.
# (Built above: it neither configures nor builds, which would race the
# sanitizer script's own no-op configure of the same directory.)
set -m
RERUDUZ_PREBUILT=1 "${idle[@]}" bash "$root/scripts/fuzz.sh" > "$build_dir/fuzz.log" 2>&1 &
fuzz_pid=$!
background_pid=$fuzz_pid
set +m
bash "$root/scripts/sanitize.sh"
phase "sanitizers done"
fuzz_status=0
wait "$fuzz_pid" || fuzz_status=$?
background_pid=""
cat "$build_dir/fuzz.log"
[ "$fuzz_status" -eq 0 ] || exit "$fuzz_status"
phase "fuzzers done"
