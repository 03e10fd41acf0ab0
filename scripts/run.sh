#!/usr/bin/env bash
# Starts the program from the build folder, with its program folder in .run/ (QUORVEL_HOME).
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
home="$root/.run"
mkdir -p "$home"
exe="$root/$build/src/app/quorvel"
if [ ! -x "$exe" ]; then
  echo "quorvel is not built yet: nothing to run" >&2
  exit 1
fi
export QUORVEL_HOME="$home"
exec "$exe" "${@:2}"
