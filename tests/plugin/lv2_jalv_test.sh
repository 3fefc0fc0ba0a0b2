#!/usr/bin/env bash
# An independent, non-JUCE host: jalv runs the built LV2 bundle on a JACK
# server with the dummy driver (real time, no sound card); a listener on
# loopback registers and checks the stream. Unconnected inputs are silence,
# so every streamed sample must be exactly 0.0.
#
# usage: lv2_jalv_test.sh <LV2 bundle directory> <plug-in URI>
set -euo pipefail

bundle=$1
uri=$2
here=$(cd "$(dirname "$0")" && pwd)
# One fixed server name: JACK's shared registry holds only a few servers, and
# every distinct name that a killed server leaves behind takes a slot.
server="reruduz-test"
pids=()

cleanup() {
  for pid in "${pids[@]}"; do kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# With no JACK server running, whatever is in JACK's shared memory is left
# over from killed servers: clear it so a new server can register.
if ! pgrep -x jackd >/dev/null; then
  rm -rf /dev/shm/jack-shm-registry /dev/shm/jack_sem.* /dev/shm/jack_db-* /dev/shm/jack-[0-9]*
fi

export JACK_DEFAULT_SERVER=$server
export JACK_NO_AUDIO_RESERVATION=1
setsid jackd --no-realtime -n "$server" -d dummy -r 48000 -p 256 >/tmp/$server-jackd.log 2>&1 &
pids+=($!)
if ! jack_wait -w -t 10 >/dev/null 2>&1; then
  echo "the JACK server did not start:"; cat /tmp/$server-jackd.log
  exit 1
fi

export LV2_PATH
LV2_PATH=$(dirname "$bundle")
# jalv reads commands from stdin: keep it open (and idle) for the test's length.
setsid bash -c 'sleep 600 | exec jalv -n dozo "$0"' "$uri" >/tmp/$server-jalv.log 2>&1 &
pids+=($!)

if /usr/bin/python3 "$here/../support/listen_check.py" --channels 2 --seconds 2 --min-packets 300 --expect-silence; then
  echo "jalv hosted the LV2 and streamed"
else
  echo "--- jalv log"; cat /tmp/$server-jalv.log; echo "--- jackd log"; cat /tmp/$server-jackd.log
  exit 1
fi
