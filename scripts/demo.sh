#!/usr/bin/env bash
# The end-to-end demo on one machine: a headless host plays a test signal (or
# the WAV given as the first argument) through the built VST3 plug-in in real
# time, while reruduz-listen finds the plug-in by DNS-SD, registers, records
# and leaves. A region name is written midway. Ends with a report.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
input=${1:-}

bash scripts/setup.sh
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target ZuraderoDozo_VST3 reruduz-listen reruduz-demo-host

config=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
plugin="$root/$build_dir/ZuraderoDozo_artefacts/$config/VST3/Zuradero Dozo.vst3"
listen="$root/$build_dir/reruduz-listen_artefacts/$config/reruduz-listen"
host="$root/$build_dir/reruduz-demo-host_artefacts/$config/reruduz-demo-host"

out="$root/out/demo"
mkdir -p "$out"
# The plug-in reads the region file from $HOME: give the demo a home of its
# own, so the user's own region file is never touched.
demo_home=$(mktemp -d)
host_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  rm -rf "$demo_home"
  bash "$root/scripts/dnssd-services.sh" down
}
trap cleanup EXIT
bash "$root/scripts/dnssd-services.sh" up

host_args=(--plugin "$plugin" --seconds 14 --played "$out/played.wav"
           --region-at 5 "Verse 1" --region-at 9 "Chorus")
[ -n "$input" ] && host_args+=(--input "$input")

echo "== starting the host"
HOME=$demo_home "$host" "${host_args[@]}" &
host_pid=$!

echo "== starting the listener"
sleep 1
"$listen" --name "demo listener" --seconds 10 --out "$out/received.wav" --json > "$out/listen.json"

wait "$host_pid"
host_pid=""

echo
/usr/bin/python3 "$root/tools/demo/compare.py" "$out/played.wav" "$out/received.wav" "$out/listen.json"
