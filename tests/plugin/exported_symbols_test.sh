#!/usr/bin/env bash
# The built plug-in binaries export the resource table beside their entry points.
# usage: exported_symbols_test.sh <shared object> <entry point> [<entry point> ...]
set -euo pipefail
binary=$1; shift
symbols=$(nm -DC --defined-only "$binary")
status=0
for wanted in "$@" 'BinaryData::logo_png' 'BinaryData::namedResourceList' 'BinaryData::originalFilenames' \
              'BinaryData::getNamedResource(char const*, int&)' 'BinaryData::getNamedResourceOriginalFilename(char const*)'; do
  if grep -qF -- " $wanted" <<<"$symbols"; then
    echo "exported: $wanted"
  else
    echo "MISSING: $wanted"; status=1
  fi
done
exit $status
