#!/usr/bin/env bash
# Renders the hicolor PNG sizes of the icon with ImageMagick's drawing primitives (this ImageMagick has no
# SVG reader); the shapes are those of quorvel.svg. The PNGs are committed: the build needs no ImageMagick.
set -euo pipefail
cd "$(dirname "$0")"
im=$(command -v convert-im6.q16 || command -v convert)
"$im" -size 256x256 xc:none \
  -fill '#24559a' -draw 'roundrectangle 8,8 247,247 44,44' \
  -fill '#eef3fa' -draw 'roundrectangle 58,46 181,201 10,10' \
  -fill '#9bb4d6' -draw 'roundrectangle 78,74 161,83 5,5' -draw 'roundrectangle 78,98 161,107 5,5' \
  -draw 'roundrectangle 78,122 133,131 5,5' \
  -fill none -stroke '#f2b632' -strokewidth 20 -draw 'circle 160,166 206,166' \
  -strokewidth 22 -draw 'stroke-linecap round line 182,190 214,222' \
  PNG32:master.png
for s in 16 24 32 48 64 128 256; do
  "$im" master.png -filter Lanczos -resize "${s}x${s}" -strip PNG32:"quorvel-$s.png"
done
rm -f master.png
