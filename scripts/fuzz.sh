#!/usr/bin/env bash
# Runs every libFuzzer target of the fuzz build for the given number of seconds each.
# Corpora grow in fuzz/corpus-<target>/ (not committed); crashes land in fuzz/artifacts/.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-600}
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$root/fuzz/artifacts"
for f in $(find "$build/fuzz" -type f -executable -name 'fuzz_*' | sort); do
  name=$(basename "$f")
  corpus="$root/fuzz/corpus-$name"
  mkdir -p "$corpus"
  seeds="$root/fuzz/seeds/$name"
  [ -d "$seeds" ] || seeds=""
  # A dictionary of the input's tokens, when the target has one (fuzz/<folder>/<target>.dict).
  dict=""
  for d in "$root"/fuzz/*/"$name.dict"; do [ -f "$d" ] && dict="-dict=$d"; done
  echo "== $name for $seconds s"
  "$f" -max_total_time="$seconds" -artifact_prefix="$root/fuzz/artifacts/" $dict "$corpus" $seeds
done
