#!/bin/sh
# Redraws the checked-in hicolor PNGs: 32x32 is the window icon itself, the other sizes come from pemla.svg.
# Needs librsvg2-bin (rsvg-convert) and imagemagick; the build itself uses the PNGs as they are.
set -eu
cd "$(dirname "$0")"
for size in 16 22 24 48 64 128 256; do
    rsvg-convert --width "$size" --height "$size" --format png pemla.svg --output "pemla-$size.png"
done
convert-im6.q16 ../../resources/pemla.xpm -strip "PNG32:pemla-32.png"
