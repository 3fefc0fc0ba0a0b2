#!/usr/bin/env bash
# The systemd user unit: systemd itself checks it, with the built relay where
# the unit expects it, and the relay accepts every option the unit gives it.
set -euo pipefail
unit=$1 relay=$2

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.local/bin"
cp "$relay" "$home/.local/bin/reruduz-web"

HOME=$home systemd-analyze verify "$unit"

options=$(sed -n 's|^ExecStart=%h/.local/bin/reruduz-web||p' "$unit")
for option in $options; do
  "$relay" --help | grep -q -- "$option " || { echo "the unit uses $option, which reruduz-web does not know"; exit 1; }
done
echo "unit verified; options: $options"
