#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DRERUDUZ_BUILD_TESTS=OFF >/dev/null
cmake --build build-release -j"$(nproc)" --target process_block_bench
./build-release/process_block_bench --benchmark_min_time=0.5 "$@"
