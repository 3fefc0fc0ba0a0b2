#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14, ASan and UBSan (in build-asan/,
# which the sanitizer tests share) and runs each from the seed corpus in fuzz/corpus for a bounded number of
# executions: 1.2 million together, a few minutes. Any crash, leak or
# undefined behaviour fails it and leaves the input in build-asan/findings/.
#
# usage: fuzz.sh [RUNS_SCALE]   e.g. fuzz.sh 20 for a run twenty times longer
# The test command's run is repeatable (seed 1); FUZZ_SEED=0 explores anew.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scale=${1:-1}

bash scripts/setup.sh >/dev/null
build_dir=build-asan
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRERUDUZ_SANITIZE=address -DRERUDUZ_BUILD_FUZZERS=ON -DRERUDUZ_BUILD_BENCHMARKS=OFF >/dev/null

# target:executions
targets=(client_table:150000 inbound_datagrams:300000 listener_datagrams:550000 browser_messages:100000 region_file:100000)
names=("${targets[@]%%:*}")
start=$(date +%s)
if ! cmake --build "$build_dir" -j"$(nproc)" --target "${names[@]/#/fuzz_}" > "$build_dir/fuzz-build.log" 2>&1; then
  echo "fuzz: the build FAILED; the end of $build_dir/fuzz-build.log:"
  tail -40 "$build_dir/fuzz-build.log"
  exit 1
fi
echo "fuzz: built ${#names[@]} targets in $(( $(date +%s) - start )) s"

findings="$root/$build_dir/findings"
mkdir -p "$findings"
total=0
for entry in "${targets[@]}"; do
  name=${entry%%:*} runs=$((${entry##*:} * scale))
  # A working copy of the seeds: what the run adds stays out of the repository.
  work=$(mktemp -d)
  cp "$root/fuzz/corpus/$name/"* "$work/"
  start=$(date +%s)
  if ! "$build_dir/fuzz_$name" "$work" -runs="$runs" -seed="${FUZZ_SEED:-1}" -max_len=4096 -artifact_prefix="$findings/$name-" \
      > "$findings/$name.log" 2>&1; then
    echo "fuzz: $name FAILED; the input is in $findings/, the log:"
    tail -40 "$findings/$name.log"
    exit 1
  fi
  echo "fuzz: $name: $runs executions, no finding ($(( $(date +%s) - start )) s," \
       "$(ls "$work" | wc -l) inputs in the corpus)"
  total=$((total + runs))
  rm -rf "$work"
done
echo "fuzz: $total executions in all, ASan + UBSan, no finding"
