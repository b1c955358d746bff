#!/bin/sh
# Draws the product mark: a two-tone "V" under a small spark, on a
# transparent 512 x 512 canvas. Re-run after changing the drawing; the PNG
# beside this script is what the build embeds.
set -eu
out="${1:-$(dirname "$0")/logo-transparent.png}"
convert -size 512x512 xc:none \
  -fill none -stroke '#0e1a2b' -strokewidth 76 \
  -draw "stroke-linecap round line 118,150 256,420" \
  -stroke '#3d6fd1' \
  -draw "stroke-linecap round line 394,150 256,420" \
  -stroke none -fill '#8fb4f5' \
  -draw "circle 256,118 256,80" \
  -strip -define png:exclude-chunks=date,time,bKGD \
  "PNG32:$out"
