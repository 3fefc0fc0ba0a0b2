#!/usr/bin/env bash
# A D-Bus system bus and an avahi-daemon of a test's own, so that the test may
# stop, hang or kill the daemon without touching the machine's. The bus
# listens on <dir>/bus (point DBUS_SYSTEM_BUS_ADDRESS there); the daemon runs
# in namespaces of its own: a private /run/avahi-daemon, so it does not see
# the machine's daemon, and a network with only loopback, so the two never
# answer each other's mDNS queries.
#
# usage: private-dnssd.sh bus <dir>      start the bus (pid in <dir>/bus.pid)
#        private-dnssd.sh daemon <dir>   start avahi on it (pid in <dir>/avahi.pid)
#        private-dnssd.sh down-daemon <dir>  stop avahi
#        private-dnssd.sh down <dir>     stop both
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
conf="$here/../../scripts/avahi/avahi-daemon.conf"
command=${1:?usage: $0 bus|daemon|down-daemon|down <dir>}
dir=${2:?usage: $0 bus|daemon|down-daemon|down <dir>}
mkdir -p "$dir"
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus"

bus_ready() {
  dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId >/dev/null 2>&1
}

avahi_ready() {
  dbus-send --system --print-reply=literal --dest=org.freedesktop.Avahi / \
    org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2'
}

stop() {
  local file=$1
  if [ -f "$file" ]; then
    local pid
    pid=$(cat "$file")
    kill -CONT "$pid" 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    rm -f "$file"
  fi
}

case "$command" in
  bus)
    rm -f "$dir/bus"
    cat > "$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
EOF
    dbus-daemon --config-file="$dir/bus.conf" --fork --print-pid > "$dir/bus.pid"
    for _ in $(seq 50); do bus_ready && break; sleep 0.1; done
    bus_ready || { echo "private-dnssd: the bus did not come up" >&2; exit 1; }
    ;;
  daemon)
    mkdir -p /run/avahi-daemon
    setsid unshare --mount --net --propagation private sh -c \
      'mount -t tmpfs tmpfs /run/avahi-daemon && ip link set lo up && exec avahi-daemon --no-chroot --no-rlimits --no-drop-root -f "$0"' \
      "$conf" > "$dir/avahi.log" 2>&1 &
    echo $! > "$dir/avahi.pid"
    for _ in $(seq 100); do avahi_ready && break; sleep 0.1; done
    avahi_ready || { echo "private-dnssd: avahi-daemon did not come up:" >&2; cat "$dir/avahi.log" >&2; exit 1; }
    ;;
  down-daemon)
    stop "$dir/avahi.pid"
    ;;
  down)
    stop "$dir/avahi.pid"
    stop "$dir/bus.pid"
    ;;
  *)
    echo "usage: $0 bus|daemon|down-daemon|down <dir>" >&2
    exit 2
    ;;
esac
