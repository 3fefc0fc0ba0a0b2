#!/usr/bin/env bash
# The end-to-end demo on one machine: a headless host plays a test signal (or
# the WAV given as the first argument) through the built VST3 plug-in in real
# time, while reruduz-listen finds the plug-in by DNS-SD, registers, records
# and leaves, and reruduz-web relays the stream to a headless browser that
# plays it on the page, as a phone would, and publishes it (Opus) to a local
# Icecast, whose listener decodes it. Region names are written midway. Ends
# with a report.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
input=${1:-}

bash scripts/setup.sh
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target ZuraderoDozo_VST3 reruduz-listen reruduz-web reruduz-demo-host

config=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
plugin="$root/$build_dir/ZuraderoDozo_artefacts/$config/VST3/Zuradero Dozo.vst3"
listen="$root/$build_dir/reruduz-listen_artefacts/$config/reruduz-listen"
host="$root/$build_dir/reruduz-demo-host_artefacts/$config/reruduz-demo-host"
relay="$root/$build_dir/reruduz-web_artefacts/$config/reruduz-web"

out="$root/out/demo"
mkdir -p "$out"
# The plug-in reads the region file from $HOME: give the demo a home of its
# own, so the user's own region file is never touched.
demo_home=$(mktemp -d)
host_pid="" relay_pid="" icecast_pid=""
icecast_dir=$(mktemp -d)
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null || true
  [ -n "$icecast_pid" ] && kill "$icecast_pid" 2>/dev/null || true
  rm -rf "$demo_home" "$icecast_dir"
  bash "$root/scripts/dnssd-services.sh" down
}
trap cleanup EXIT
bash "$root/scripts/dnssd-services.sh" up

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A local Icecast on loopback, from docs/icecast/icecast.xml with the demo's
# port, logs and a password made up for this run. Icecast will not run as
# root: it drops to "nobody", and writes its logs where that user may.
icecast_port=$(free_port)
export RERUDUZ_ICECAST_PASSWORD=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
chmod 777 "$icecast_dir"
sed -e "s|<port>8000</port>|<port>$icecast_port</port><bind-address>127.0.0.1</bind-address>|" \
    -e "s|change-me-source|$RERUDUZ_ICECAST_PASSWORD|" \
    -e "s|<logdir>[^<]*</logdir>|<logdir>$icecast_dir</logdir>|" \
    -e "s|<user>icecast2</user>|<user>nobody</user>|" -e "s|<group>icecast</group>|<group>nogroup</group>|" \
    docs/icecast/icecast.xml > "$icecast_dir/icecast.xml"
echo "== starting a local Icecast on port $icecast_port"
/usr/bin/icecast2 -c "$icecast_dir/icecast.xml" > "$out/icecast.log" 2>&1 &
icecast_pid=$!

host_args=(--plugin "$plugin" --seconds 16 --played "$out/played.wav" --block-times "$out/block-times.csv"
           --region-at 5 "Verse 1" --region-at 9 "Chorus")
[ -n "$input" ] && host_args+=(--input "$input")

echo "== starting the host"
HOME=$demo_home "$host" "${host_args[@]}" &
host_pid=$!

# The relay finds the plug-in by DNS-SD too. It talks from an address of its
# own: the plug-in keeps one listener per address, and reruduz-listen runs on
# this computer as well.
web_port=$(free_port)
mount="icecast://127.0.0.1:$icecast_port/mix.opus"
echo "== starting the web relay on port $web_port, publishing to $mount"
"$relay" --from 127.0.0.2 --port "$web_port" --bind 127.0.0.1 --no-qr --quiet --icecast "$mount" > "$out/relay.log" 2>&1 &
relay_pid=$!

echo "== starting the listener and a browser"
sleep 1
/usr/bin/python3 "$root/tools/demo/web_listener.py" --url "http://127.0.0.1:$web_port/" --seconds 11 \
  --out "$out" --name "demo phone" > "$out/web.log" 2>&1 &
web_pid=$!
# The Icecast listener joins once the stream runs, as most listeners do, and
# gets Icecast's burst first: its latency is that of a listener in the field.
(sleep 7; /usr/bin/python3 "$root/tools/web/encoded_listener.py" "http://127.0.0.1:$icecast_port/mix.opus" \
  --seconds 7 --out "$out/icecast.opus" --times "$out/icecast-times.json") > "$out/icecast-listener.log" 2>&1 &
icecast_listener_pid=$!
"$listen" --name "demo listener" --seconds 10 --out "$out/received.wav" --json > "$out/listen.json"
wait "$web_pid" || { echo "the web listener failed:"; cat "$out/web.log"; }
wait "$icecast_listener_pid" || { echo "the Icecast listener failed:"; cat "$out/icecast-listener.log"; }

wait "$host_pid"
host_pid=""
kill -INT "$relay_pid" 2>/dev/null || true
wait "$relay_pid" || true
relay_pid=""

echo
/usr/bin/python3 "$root/tools/demo/compare.py" "$out/played.wav" "$out/received.wav" "$out/listen.json" \
  --web "$out/web-rendered.f32" "$out/web.json" \
  --icecast "$out/icecast.opus" "$out/icecast-times.json" "$out/block-times.csv" "127.0.0.1:$icecast_port/mix.opus"
