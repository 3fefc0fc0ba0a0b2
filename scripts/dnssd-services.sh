#!/usr/bin/env bash
# Starts or stops the system D-Bus and avahi-daemon that DNS-SD needs.
# Reuses a bus or daemon that already runs and stops only what it started
# itself (recorded in $state_dir).
#
# usage: dnssd-services.sh up|down
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
state_dir=${RERUDUZ_SERVICE_STATE:-/tmp/reruduz-services}
mkdir -p "$state_dir"

avahi_ready() {
  dbus-send --system --print-reply=literal --dest=org.freedesktop.Avahi / \
    org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2'
}

bus_ready() {
  dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId >/dev/null 2>&1
}

up() {
  if ! bus_ready; then
    dbus-uuidgen --ensure
    mkdir -p /run/dbus
    # Nothing answers on them: left behind by a bus that was killed.
    rm -f /run/dbus/pid /run/dbus/system_bus_socket
    dbus-daemon --system --fork --print-pid > "$state_dir/dbus.pid"
    for _ in $(seq 50); do bus_ready && break; sleep 0.1; done
    bus_ready || { echo "dnssd-services: the system bus did not come up" >&2; exit 1; }
  fi

  if ! avahi_ready; then
    avahi-daemon --no-chroot --no-rlimits --no-drop-root -f "$here/avahi/avahi-daemon.conf" \
      > "$state_dir/avahi.log" 2>&1 &
    echo $! > "$state_dir/avahi.pid"
    for _ in $(seq 100); do avahi_ready && break; sleep 0.1; done
    avahi_ready || { echo "dnssd-services: avahi-daemon did not come up:" >&2; cat "$state_dir/avahi.log" >&2; exit 1; }
  fi
  echo "dnssd-services: D-Bus and avahi-daemon ready"
}

down() {
  for name in avahi dbus; do
    if [ -f "$state_dir/$name.pid" ]; then
      kill "$(cat "$state_dir/$name.pid")" 2>/dev/null || true
      rm -f "$state_dir/$name.pid"
    fi
  done
  # avahi-daemon leaves its pid file behind when it is killed
  rm -f /run/avahi-daemon/pid
}

case "${1:-}" in
  up) up ;;
  down) down ;;
  *) echo "usage: $0 up|down" >&2; exit 2 ;;
esac
