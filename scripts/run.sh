#!/usr/bin/env bash
# Starts the program from the build folder, with its program folder in .run/ (QUORVEL_HOME).
# Beside it, the bureau service runs with demo data in .run/bureau (GOST TLS on a free loopback port; its demo
# PKI is in .run/bureau/pki); it stops when the program ends. QV_NO_BUREAU=1 skips it.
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

bureau="$root/$build/src/bureau/bureau-service"
if [ "${QV_NO_BUREAU:-0}" != 1 ] && [ -x "$bureau" ]; then
  log="$home/bureau-service.log"
  "$bureau" --data "$home/bureau" --port "${QV_BUREAU_PORT:-0}" --demo-data >"$log" 2>&1 &
  bureau_pid=$!
  trap 'kill "$bureau_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    grep -q '^listening on ' "$log" 2>/dev/null && break
    kill -0 "$bureau_pid" 2>/dev/null || break
    sleep 0.1
  done
  if port=$(sed -n 's/^listening on 127\.0\.0\.1://p' "$log") && [ -n "$port" ]; then
    export QUORVEL_BUREAU_URL="https://127.0.0.1:$port/InputService/QRTInput.asmx"
    echo "bureau service: $QUORVEL_BUREAU_URL (demo PKI in $home/bureau/pki)"
  else
    echo "bureau service did not start, see $log" >&2
  fi
  "$exe" "${@:2}"
  exit $?
fi
exec "$exe" "${@:2}"
