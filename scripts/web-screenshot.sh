#!/usr/bin/env bash
# Renders the web listener's page at phone size into docs/web.png: the demo
# host plays through the real plug-in, reruduz-web relays it, and headless
# Chromium (390 x 844, a phone's viewport) listens as "Anna" while a region
# name is showing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build_dir=${BUILD_DIR:-build}

bash scripts/setup.sh
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target ZuraderoDozo_VST3 reruduz-web reruduz-demo-host
config=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")

home=$(mktemp -d) work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$home" "$work"
}
trap cleanup EXIT

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
HOME=$home flock /tmp/reruduz-udp17394.lock "$build_dir/reruduz-demo-host_artefacts/$config/reruduz-demo-host" \
  --plugin "$build_dir/ZuraderoDozo_artefacts/$config/VST3/Zuradero Dozo.vst3" --seconds 12 \
  --region-at 4 "Chorus" > "$work/host.log" &
pids+=($!)
"$build_dir/reruduz-web_artefacts/$config/reruduz-web" --host 127.0.0.1 --from 127.0.0.2 --port "$port" \
  --bind 127.0.0.1 --no-advertise --no-qr --quiet > "$work/relay.log" &
pids+=($!)
sleep 2

mkdir -p docs
/usr/bin/python3 tools/demo/web_listener.py --url "http://127.0.0.1:$port/" --seconds 5 --name "Anna" \
  --out "$work" --screenshot "$root/docs/web.png"
echo "wrote docs/web.png"
