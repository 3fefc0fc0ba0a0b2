#!/usr/bin/env bash
# What the commands say when they start, run as the user runs them.
#   avahi:   reruduz-listen browsing and reruduz-web advertising by DNS-SD say
#            nothing of avahi's compatibility layer ("fix your application").
#   qr-code: reruduz-web's QR code opens a network address, not the ".local"
#            name many phones cannot resolve; bound to loopback, it says so
#            instead of showing a code.
set -uo pipefail
mode=$1 listen_bin=$2 web_bin=$3

work=$(mktemp -d)
web_pid=""
cleanup() {
  [ -n "$web_pid" ] && kill "$web_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The variable that silences avahi must come from the programs, not from here.
unset AVAHI_COMPAT_NOWARN

# Runs reruduz-web for two seconds with these options; its output in $work/web.out.
run_web() {
  "$web_bin" --host 127.0.0.1 --port 0 --quiet "$@" >"$work/web.out" 2>&1 &
  web_pid=$!
  sleep 2
  kill -INT "$web_pid"
  wait "$web_pid"
  web_pid=""
}

failed=0
fail() {
  echo "FAIL: $1"
  sed 's/^/  | /' "$2"
  failed=1
}

no_avahi_warning() { # what, file
  if grep -q -e 'compatibility layer' -e 'fix your application' -e 'avahi-compat' "$2"; then
    fail "$1 printed avahi's warning" "$2"
  else
    echo "ok: $1 says nothing of avahi's compatibility layer"
  fi
}

case $mode in
  avahi)
    # Browses for a service nobody offers, for two seconds.
    "$listen_bin" --service "nobody offers this" --timeout 2 >"$work/listen.out" 2>&1
    no_avahi_warning "reruduz-listen browsing" "$work/listen.out"

    run_web
    grep -q 'Zuradero Dozo\|open the page' "$work/web.out" || fail "reruduz-web did not start" "$work/web.out"
    no_avahi_warning "reruduz-web advertising" "$work/web.out"
    ;;
  qr-code)
    run_web --no-advertise
    opens=$(sed -n 's/^ *(the QR code opens \(.*\))$/\1/p' "$work/web.out")
    if ip -4 -o addr show scope global | grep -q inet; then
      if [[ $opens =~ ^http://[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+:[0-9]+/$ && $opens != http://127.* ]]; then
        echo "ok: the QR code opens $opens"
      else
        fail "the QR code does not open a network address" "$work/web.out"
      fi
    else
      echo "skipped: this machine has no network address"
    fi

    run_web --no-advertise --bind 127.0.0.1
    if grep -q '^no QR code: .*only loopback' "$work/web.out" && ! grep -q '▀\|▄\|█\|QR code opens' "$work/web.out"; then
      echo "ok: bound to loopback, no QR code and a word why"
    else
      fail "bound to loopback, a QR code or no word why" "$work/web.out"
    fi
    ;;
  *)
    echo "usage: $0 avahi|qr-code REREDUZ_LISTEN REREDUZ_WEB" >&2
    exit 2
    ;;
esac
exit $failed
