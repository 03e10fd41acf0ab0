#!/usr/bin/env bash
# A screenshot of the main window for the README: the program runs on a virtual X display (Xvfb) with the
# demo home of run.sh and the bureau service, and ImageMagick captures the screen.
#   scripts/screenshot.sh [build folder] [output png]
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
out=${2:-$root/docs/main-window.png}
mkdir -p "$(dirname "$out")"
display=:${QV_SCREENSHOT_DISPLAY:-97}
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
run=
cleanup() {
  [ -n "$run" ] && kill "$run" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
sleep 1
DISPLAY=$display bash "$root/scripts/run.sh" "$build" >/dev/null 2>&1 &
run=$!
sleep "${QV_SCREENSHOT_WAIT:-8}"
DISPLAY=$display import -window root "$out"
# The window sits in the top-left corner of a black screen: keep only the window.
convert "$out" -bordercolor black -border 1 -trim +repage "$out"
echo "screenshot: $out"
