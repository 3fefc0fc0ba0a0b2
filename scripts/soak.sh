#!/usr/bin/env bash
# The soak, long: the real processor plays in real time for SECONDS (default
# 600) while 8 UDP listeners and 4 browsers behind the web relay check every
# packet and a hostile neighbour floods the plug-in's port and the relay. Prints
# the figures; exits non-zero on any failure. (ctest's soak_short runs 30 s.)
#
# usage: scripts/soak.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-600}

bash scripts/setup.sh
build_dir=${BUILD_DIR:-build}
flock /tmp/reruduz-build.lock cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
flock /tmp/reruduz-build.lock cmake --build "$build_dir" -j"$(nproc)" --target reruduz_soak reruduz-web

# The plug-in advertises itself while it streams; it works without a daemon
# too, but runs as users have it with one. Only what is started here is stopped.
trap 'bash "$root/scripts/dnssd-services.sh" down' EXIT
bash scripts/dnssd-services.sh up

flock /tmp/reruduz-udp17394.lock "$build_dir/reruduz_soak" \
  --relay "$build_dir/reruduz-web_artefacts/Release/reruduz-web" --seconds "$seconds"
