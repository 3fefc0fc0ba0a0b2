#!/usr/bin/env bash
# Configures a clang build with sanitizers, shared by the sanitizer tests and
# the fuzzers: build-asan/ (ASan + UBSan, with the fuzzers) or build-tsan/.
# Prints the build directory.
#
# usage: configure-sanitized.sh address|thread
#
# Ninja, not make: make builds a program's sources only after every library
# it links, so the one long compile of the relay's server (about 250 s under
# ASan + UBSan) left the second core idle; Ninja compiles the tests beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=$1

case "$kind" in
  address) build_dir=build-asan fuzzers=ON ;;
  thread) build_dir=build-tsan fuzzers=OFF ;;
  *) echo "configure-sanitized: address or thread, not '$kind'" >&2; exit 2 ;;
esac

# A directory configured by an earlier version with make is configured anew.
if [ -f "$build_dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$build_dir/CMakeCache.txt"; then
  rm -rf "$build_dir/CMakeCache.txt" "$build_dir/CMakeFiles"
fi

CC=clang-14 CXX=clang++-14 cmake -G Ninja -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRERUDUZ_SANITIZE="$kind" -DRERUDUZ_BUILD_FUZZERS=$fuzzers -DRERUDUZ_BUILD_BENCHMARKS=OFF >/dev/null
echo "$build_dir"
