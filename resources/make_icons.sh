#!/bin/sh
# Draws the program's icons: a tilted sample tube with a label, in three looks.
#   aa-exe-icon                the program file's icon (also TRAY-DEFAULT): tube on a teal tile
#   name-of-icon-in-rc-file    the tray icon: tube alone, dark outline, for light and dark panels
#   another-name-from-rc-file  a spare icon: the tube on a grey tile
#   name-of-icon-in-rc-file-warning  the tray icon while orders wait or failed: the tray icon
#                              with an amber warning triangle in its lower right corner
# Writes icons/<name>-<size>.png for every size and <name>.ico with all of them.
# Needs ImageMagick's convert. Run it from anywhere; the PNGs and .ico files are kept in git.
# With --warning-only it draws only the warning variant from the tray icon's PNGs.
set -eu
cd "$(dirname "$0")"
mkdir -p icons
sizes="16 24 32 48 64 72 96 128 256"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The upright tube; $1 liquid colour, $2 outline width (in a 256 grid), $3 "small" for a
# wider tube whose label has two bars instead of a barcode, so that it reads at 16 px.
tube_svg() {
  if [ "$3" = small ]; then
    cat <<SVG
<svg xmlns='http://www.w3.org/2000/svg' width='256' height='256' viewBox='0 0 256 256'>
  <g stroke='#14212e' stroke-width='$2' stroke-linejoin='round'>
    <path d='M 84 40 H 172 V 180 A 44 44 0 0 1 84 180 Z' fill='#eef4f8'/>
    <path d='M 84 146 H 172 V 180 A 44 44 0 0 1 84 180 Z' fill='$1'/>
    <rect x='84' y='70' width='88' height='60' fill='#ffffff'/>
    <rect x='70' y='18' width='116' height='30' rx='8' fill='#2f6fb0'/>
  </g>
  <g fill='#14212e'>
    <rect x='104' y='86' width='16' height='28'/>
    <rect x='134' y='86' width='16' height='28'/>
  </g>
</svg>
SVG
    return
  fi
  cat <<SVG
<svg xmlns='http://www.w3.org/2000/svg' width='256' height='256' viewBox='0 0 256 256'>
  <g stroke='#14212e' stroke-width='$2' stroke-linejoin='round'>
    <path d='M 98 34 H 158 V 190 A 30 30 0 0 1 98 190 Z' fill='#eef4f8'/>
    <path d='M 98 150 H 158 V 190 A 30 30 0 0 1 98 190 Z' fill='$1'/>
    <rect x='98' y='74' width='60' height='56' fill='#ffffff'/>
    <rect x='82' y='18' width='92' height='24' rx='8' fill='#2f6fb0'/>
  </g>
  <g fill='#14212e'>
    <rect x='108' y='86' width='6' height='32'/>
    <rect x='118' y='86' width='3' height='32'/>
    <rect x='125' y='86' width='8' height='32'/>
    <rect x='137' y='86' width='3' height='32'/>
    <rect x='144' y='86' width='5' height='32'/>
  </g>
</svg>
SVG
}

# $1 tile colour (or none); a 1024-pixel canvas.
tile_png() {
  if [ "$1" = none ]; then
    convert -size 1024x1024 xc:none -colorspace sRGB -type TrueColorAlpha "$2"
  else
    convert -size 1024x1024 xc:none -fill "$1" -draw "roundrectangle 24,24 1000,1000 176,176" "$2"
  fi
}

# $1 name, $2 tile, $3 liquid
draw() {
  tile_png "$2" "$work/$1-tile.png"
  # The tube fills the whole icon without a tile and sits inside the tile with one.
  if [ "$2" = none ]; then fit=1010; else fit=860; fi
  for size in $sizes; do
    # Small sizes get a heavier outline so that the tube still reads at 16 px.
    look=full
    if [ "$size" -le 24 ]; then width=16; look=small; elif [ "$size" -le 48 ]; then width=14; else width=10; fi
    tube_svg "$3" "$width" "$look" > "$work/tube.svg"
    # The tube is drawn upright, then tilted; the SVG renderer here mishandles transforms.
    convert -background none -density 384 "$work/tube.svg" -rotate 35 -trim +repage \
      -resize "${fit}x${fit}" "$work/tube.png"
    # The tube comes first so that the result keeps its colours (an empty tile is grey).
    convert "$work/tube.png" -background none -gravity center -extent 1024x1024 \
      "$work/$1-tile.png" -compose DstOver -composite \
      -resize "${size}x${size}" -define png:color-type=6 "PNG32:icons/$1-$size.png"
  done
  files=""
  for size in $sizes; do files="$files icons/$1-$size.png"; done
  # shellcheck disable=SC2086
  convert $files "$1.ico"
}

# The warning triangle, drawn over the lower right of the icon $1 as icon $2.
warning_mark() {
  # Drawn with ImageMagick's own primitives: they need no SVG renderer.
  convert -size 256x256 xc:none -fill '#f5a000' -stroke '#14212e' -strokewidth 18 \
    -draw "polygon 128,16 244,230 12,230" -stroke none -fill '#14212e' \
    -draw "roundrectangle 114,78 142,168 8,8" -draw "circle 128,198 128,214" \
    "$work/warning-256.png"
  for size in $sizes; do
    mark=$((size * 62 / 100))
    convert "$work/warning-256.png" -resize "${mark}x${mark}" "$work/warning.png"
    convert "icons/$1-$size.png" "$work/warning.png" -gravity SouthEast -compose Over \
      -composite -define png:color-type=6 "PNG32:icons/$2-$size.png"
  done
  files=""
  for size in $sizes; do files="$files icons/$2-$size.png"; done
  # shellcheck disable=SC2086
  convert $files "$2.ico"
}

if [ "${1:-}" != --warning-only ]; then
  draw aa-exe-icon '#1f8a8a' '#c62828'
  draw name-of-icon-in-rc-file none '#c62828'
  draw another-name-from-rc-file '#7a8590' '#6d4c9f'
fi
warning_mark name-of-icon-in-rc-file name-of-icon-in-rc-file-warning
