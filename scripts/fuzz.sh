#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14, ASan and UBSan (in build-asan/,
# which the sanitizer tests share) and runs each from the seed corpus in fuzz/corpus for a bounded number of
# executions: 1.2 million together, a few minutes. Any crash, leak or
# undefined behaviour fails it and leaves the input in build-asan/findings/.
#
# usage: fuzz.sh [RUNS_SCALE]   e.g. fuzz.sh 20 for a run twenty times longer
# The test command's run is repeatable (seed 1); FUZZ_SEED=0 explores anew.
# RERUDUZ_BUILD_ONLY=1 only builds; RERUDUZ_PREBUILT=1 runs what is built.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scale=${1:-1}

build_dir=build-asan   # scripts/configure-sanitized.sh address

# target:executions, the longest runs first: one run per core at a time,
# each core taking the next target when its run ends.
targets=(client_table:150000 browser_messages:100000 listener_datagrams:550000 region_file:100000 inbound_datagrams:300000)
names=("${targets[@]%%:*}")

if [ -z "${RERUDUZ_PREBUILT:-}" ]; then
  bash scripts/setup.sh >/dev/null
  bash scripts/configure-sanitized.sh address >/dev/null
  bash scripts/build-logged.sh fuzz "$build_dir" "$build_dir/fuzz-build.log" "${names[@]/#/fuzz_}"
fi
[ -n "${RERUDUZ_BUILD_ONLY:-}" ] && exit 0

findings="$root/$build_dir/findings"
mkdir -p "$findings"

run_target() {
  local name=$1 runs=$2 work start
  # A working copy of the seeds: what the run adds stays out of the repository.
  work=$(mktemp -d)
  cp "$root/fuzz/corpus/$name/"* "$work/"
  start=$(date +%s)
  if ! "$build_dir/fuzz_$name" "$work" -runs="$runs" -seed="${FUZZ_SEED:-1}" -max_len=4096 -artifact_prefix="$findings/$name-" \
      > "$findings/$name.log" 2>&1; then
    echo "fuzz: $name FAILED; the input is in $findings/, the log:"
    tail -40 "$findings/$name.log"
    rm -rf "$work"
    return 1
  fi
  echo "fuzz: $name: $runs executions, no finding ($(( $(date +%s) - start )) s," \
       "$(ls "$work" | wc -l) inputs in the corpus)"
  rm -rf "$work"
}

export root build_dir findings scale FUZZ_SEED
export -f run_target
if ! printf '%s\n' "${targets[@]}" |
    xargs -P "$(nproc)" -n 1 bash -c 'run_target "${1%%:*}" $((${1##*:} * scale))' run_target; then
  exit 1
fi

total=0
for entry in "${targets[@]}"; do total=$((total + ${entry##*:} * scale)); done
echo "fuzz: $total executions in all, ASan + UBSan, no finding"
