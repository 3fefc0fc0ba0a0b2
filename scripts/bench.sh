#!/usr/bin/env bash
# Builds the benchmarks in the Release build (the one users install) and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target process_block_bench
"./$build_dir/process_block_bench" --benchmark_min_time=0.5 "$@"
