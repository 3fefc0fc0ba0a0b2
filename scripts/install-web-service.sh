#!/usr/bin/env bash
# Installs reruduz-web for this user and starts it at every login, as a
# systemd user service. With --uninstall, stops it and removes both.
set -euo pipefail
cd "$(dirname "$0")/.."

bin_dir="$HOME/.local/bin"
unit_dir="${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user"
unit=reruduz-web.service

if [ "${1:-}" = "--uninstall" ]; then
  systemctl --user disable --now "$unit" 2>/dev/null || true
  rm -f "$unit_dir/$unit" "$bin_dir/reruduz-web"
  systemctl --user daemon-reload 2>/dev/null || true
  echo "reruduz-web: service removed"
  exit 0
fi

bash scripts/setup.sh
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target reruduz-web

mkdir -p "$bin_dir" "$unit_dir"
install -m 755 "$build_dir/reruduz-web_artefacts/Release/reruduz-web" "$bin_dir/reruduz-web"
install -m 644 tools/web/$unit "$unit_dir/$unit"

if systemctl --user daemon-reload 2>/dev/null; then
  systemctl --user enable --now "$unit"
  echo "reruduz-web: running as a user service; see it with: systemctl --user status $unit"
  echo "             its messages (and the page's addresses): journalctl --user -u $unit"
else
  echo "reruduz-web: installed in $bin_dir and $unit_dir, but no systemd user session"
  echo "             is running here; it starts at your next graphical or ssh login"
  echo "             (enable it then with: systemctl --user enable --now $unit)"
fi
