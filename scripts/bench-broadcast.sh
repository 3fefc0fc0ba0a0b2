#!/usr/bin/env bash
# The encoded stream's figures: each encoder's share of a core, then a
# session with real Icecast servers (a master and a relay of it), listeners
# on both, a restart of the master, and the relay under its full load.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target encoder_bench reruduz-web reruduz-demo-host ZuraderoDozo_VST3

echo "== each encoder: CPU time to encode one second of 48 kHz stereo (ms / 10 = % of one core)"
"./$build_dir/encoder_bench" --benchmark_min_time=1

echo
echo "== Icecast: a master and a relay of it, listeners on both, the master restarted"
/usr/bin/python3 bench/icecast_figures.py --build "$build_dir" "$@"
