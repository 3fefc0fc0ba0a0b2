#!/usr/bin/env bash
# One command for a fresh Debian 12 machine: installs what is missing,
# configures, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh

build_dir=${BUILD_DIR:-build}
build_type=${BUILD_TYPE:-Debug}

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="$build_type" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"

# DNS-SD tests need a system D-Bus and avahi-daemon; stop only what we start.
bash "$root/scripts/dnssd-services.sh" up
trap 'bash "$root/scripts/dnssd-services.sh" down' EXIT

cd "$build_dir"
ctest --output-on-failure -j"$(nproc)" "$@"
