#!/usr/bin/env bash
# Runs every benchmark binary of the build folder with its own defaults, or only those named after the
# build folder (for example: scripts/bench.sh build bench_xml). Benchmarks are not tests: run them by
# hand; several build tables of a million rows and take minutes.
set -euo pipefail
build=${1:-build}
shift || true
found=0
for b in $(find "$build/bench" -type f -executable -name 'bench_*' | sort); do
  if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$(basename "$b")"; then continue; fi
  found=1
  echo "== $b"
  "$b"
done
[ "$found" = 1 ] || echo "no benchmarks built"
