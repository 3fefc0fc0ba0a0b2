#!/usr/bin/env bash
# Builds the benchmarks in the Release build (the one users install) and runs
# them: the processor's block cost, then the web relay under load (32
# browsers, a flood of connections) with the real plug-in playing.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target process_block_bench reruduz-web reruduz-demo-host ZuraderoDozo_VST3
"./$build_dir/process_block_bench" --benchmark_min_time=0.5 "$@"

echo
echo "== the web relay under load"
flock /tmp/reruduz-udp17394.lock /usr/bin/python3 bench/relay_load.py \
  --relay "$build_dir/reruduz-web_artefacts/Release/reruduz-web" \
  --host-bin "$build_dir/reruduz-demo-host_artefacts/Release/reruduz-demo-host" \
  --plugin "$build_dir/ZuraderoDozo_artefacts/Release/VST3/Zuradero Dozo.vst3"
