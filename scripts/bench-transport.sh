#!/usr/bin/env bash
# The CPU of the transport's sending thread against GStreamer's UDP sink and
# the least any sender must do, in the Release build (the one users install).
# Runs in a network namespace of its own: the plug-in's port and the
# listeners' loopback addresses are private to it, whatever else is running.
# The table goes to stdout and docs/transport-bench.md, the plot to
# docs/transport-bench.png, every run to docs/transport-bench.csv.
# Options go to bench/transport_vs_gstreamer.py (--quick, --rounds, --seconds).
set -euo pipefail
cd "$(dirname "$0")/.."
# Setting up and building report on stderr: stdout is the table alone.
bash scripts/setup.sh >&2
build_dir=${BUILD_DIR:-build}
flock /tmp/reruduz-build.lock bash -c "
  cmake -S . -B '$build_dir' -DCMAKE_BUILD_TYPE=Release >/dev/null &&
  cmake --build '$build_dir' -j2 --target reruduz_transport_bench" >&2

unshare -n bash -c 'ip link set lo up && exec /usr/bin/python3 bench/transport_vs_gstreamer.py "$@"' bench \
  --bin "$build_dir/reruduz_transport_bench" --out-dir docs "$@"
