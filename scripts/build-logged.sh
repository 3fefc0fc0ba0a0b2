#!/usr/bin/env bash
# Builds the given targets of an already configured build directory, writing
# the compiler's output to a log, and shows the log's end only on failure.
#
# usage: build-logged.sh LABEL BUILD_DIR LOG TARGET...
set -euo pipefail
label=$1 build_dir=$2 log=$3
shift 3
start=$(date +%s)
if ! cmake --build "$build_dir" -j"$(nproc)" --target "$@" > "$log" 2>&1; then
  echo "$label: the build FAILED; the end of $log:"
  tail -40 "$log"
  exit 1
fi
echo "$label: built $* in $(( $(date +%s) - start )) s"
