#!/usr/bin/env bash
# Runs every benchmark binary of the build folder. Benchmarks are not tests: run them by hand.
set -euo pipefail
build=${1:-build}
found=0
for b in $(find "$build/bench" -type f -executable -name 'bench_*' | sort); do
  found=1
  echo "== $b"
  "$b" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
done
[ "$found" = 1 ] || echo "no benchmarks built"
