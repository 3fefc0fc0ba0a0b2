#!/usr/bin/env bash
# What the commands say when they start, run as the user runs them.
#   avahi:   reruduz-listen browsing and reruduz-web advertising by DNS-SD say
#            nothing of avahi's compatibility layer ("fix your application").
#   icecast: reruduz-web refuses a source password on its command line (and
#            does not repeat it), names where a password may come from, and
#            with an Icecast it cannot reach serves on and says so.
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
  icecast)
    "$web_bin" --host 127.0.0.1 --port 0 --quiet --icecast icecast://source:hackme@127.0.0.1:8000/mix.opus \
      >"$work/web.out" 2>&1
    status=$?
    if [ $status -eq 2 ] && grep -q 'never on the command line' "$work/web.out" && ! grep -q hackme "$work/web.out"; then
      echo "ok: a password on the command line is refused, and not repeated"
    else
      fail "a password on the command line: exit $status" "$work/web.out"
    fi

    env -u RERUDUZ_ICECAST_PASSWORD "$web_bin" --host 127.0.0.1 --port 0 --quiet \
      --icecast icecast://127.0.0.1:8000/mix.opus >"$work/web.out" 2>&1
    status=$?
    if [ $status -eq 2 ] && grep -q 'RERUDUZ_ICECAST_PASSWORD' "$work/web.out"; then
      echo "ok: without a password it says where one may come from"
    else
      fail "without a password: exit $status" "$work/web.out"
    fi

    # A port nobody listens on: the relay serves on and says why Icecast is off air.
    closed=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    RERUDUZ_ICECAST_PASSWORD=secret run_web --no-advertise --icecast "icecast://127.0.0.1:$closed/mix.mp3"
    if grep -q 'open the page' "$work/web.out" && grep -q "^icecast: cannot reach Icecast at 127.0.0.1:$closed/mix.mp3" "$work/web.out"; then
      echo "ok: an Icecast it cannot reach is said, and the page is served"
    else
      fail "an Icecast it cannot reach" "$work/web.out"
    fi
    ;;
  *)
    echo "usage: $0 avahi|icecast|qr-code REREDUZ_LISTEN REREDUZ_WEB" >&2
    exit 2
    ;;
esac
exit $failed
