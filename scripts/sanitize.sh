#!/usr/bin/env bash
# Builds the engine, listener, relay and encoded-stream tests with clang-14
# under ASan + UBSan (build-asan/), and the tests whose threads share the
# ring, the transport, the processor, the relay and the Icecast source under
# TSan (build-tsan/), then runs them. Any report fails it. Needs the DNS-SD
# services the test command starts (the tests also pass without them) and
# holds the UDP port's lock.
#
# usage: sanitize.sh [address|thread]...   (default: both)
# With RERUDUZ_BUILD_ONLY=1 it only builds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(address thread)

bash scripts/setup.sh >/dev/null

# Each kind: the test programs it builds and runs, with their gtest filters.
declare -A programs=(
  [address]="engine_tests transport_tests listen_unit_tests web_tests broadcast_tests"
  [thread]="engine_tests transport_tests web_tests processor_tests broadcast_tests"
)
declare -A filters=(
  [processor_tests]="ProcessorHostThreads.*:*/ProcessorHostCalls.*:ProcessorListeners.*"
)
# Matching libshout's leaks needs whole stacks through libraries built
# without frame pointers: the slow unwinder, only where they are used.
declare -A extra_asan_options=(
  [broadcast_tests]=":fast_unwind_on_malloc=0"
)

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_string_checks=1"
# libshout's own leaks, each bounded, are listed there.
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/sanitizers/tsan.supp"

for kind in "${kinds[@]}"; do
  # The address build is also the fuzzers' (scripts/fuzz.sh).
  build_dir=$(bash scripts/configure-sanitized.sh "$kind")
  read -r -a targets <<< "${programs[$kind]}"
  bash scripts/build-logged.sh "sanitize: $kind" "$build_dir" "$build_dir/build.log" "${targets[@]}"
  [ -n "${RERUDUZ_BUILD_ONLY:-}" ] && continue
  for program in "${targets[@]}"; do
    log="$build_dir/$program.log"
    start=$(date +%s)
    if ! ASAN_OPTIONS="$ASAN_OPTIONS${extra_asan_options[$program]:-}" \
         flock /tmp/reruduz-udp17394.lock "$build_dir/$program" --gtest_filter="${filters[$program]:-*}" > "$log" 2>&1; then
      echo "sanitize: $kind: $program FAILED; the end of $log:"
      tail -60 "$log"
      exit 1
    fi
    echo "sanitize: $kind: $program: $(grep -o '[0-9]* tests\? from [0-9]* test suites\? ran' "$log" | head -1)," \
         "no report ($(( $(date +%s) - start )) s)"
  done
done
