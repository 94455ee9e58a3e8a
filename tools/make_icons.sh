#!/usr/bin/env bash
# Regenerates the bundle icons in icons/ from icons/icon.svg, and the page's maker logo
# web/public/logo.png from web/src/assets/logo.svg. The outputs are committed; run this
# only after changing one of the two drawings.
#
# Needs rsvg-convert (Debian: librsvg2-bin) to rasterise the drawings — ImageMagick's own
# SVG renderer draws neither gradients nor masks — and ImageMagick's `convert` for the
# PNG and ICO files. The ICNS container is assembled here (ImageMagick cannot write it).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
icons="$root/icons"
source_svg="$icons/icon.svg"
logo_svg="$root/web/src/assets/logo.svg"
logo_png="$root/web/public/logo.png"

for tool in rsvg-convert convert; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "make_icons: $tool is missing (apt-get install librsvg2-bin imagemagick)" >&2
    exit 1
  fi
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A square RGBA PNG of the icon, without time stamps so that reruns give the same bytes.
render_square() {
  local size="$1" out="$2"
  rsvg-convert --width "$size" --height "$size" --keep-aspect-ratio "$source_svg" -o "$work/raw.png"
  convert "$work/raw.png" -strip -define png:exclude-chunks=date,time "PNG32:$out"
}

# Writes a 32-bit big-endian number.
be32() {
  local n="$1"
  printf "\\x$(printf %02x $(((n >> 24) & 255)))\\x$(printf %02x $(((n >> 16) & 255)))"
  printf "\\x$(printf %02x $(((n >> 8) & 255)))\\x$(printf %02x $((n & 255)))"
}

# An ICNS file: the magic "icns" and the total length, then chunks of a four-letter type,
# the chunk length (header included) and a PNG.
write_icns() {
  local out="$1"; shift
  local body="$work/icns.body"
  : >"$body"
  local pair type size png length
  for pair in "$@"; do
    type="${pair%%:*}"
    size="${pair##*:}"
    png="$work/icns-$size.png"
    [ -f "$png" ] || render_square "$size" "$png"
    length=$(($(stat -c %s "$png") + 8))
    { printf '%s' "$type"; be32 "$length"; cat "$png"; } >>"$body"
  done
  { printf 'icns'; be32 $(($(stat -c %s "$body") + 8)); cat "$body"; } >"$out"
}

render_square 32 "$icons/32x32.png"
render_square 128 "$icons/128x128.png"
render_square 256 "$icons/128x128@2x.png"

# 16 and 32 points at 1x and 2x, then 128, 256 and 512 points at 1x and 2x.
write_icns "$icons/icon.icns" \
  icp4:16 icp5:32 ic11:32 ic12:64 ic07:128 ic13:256 ic08:256 ic14:512 ic09:512 ic10:1024

for size in 16 24 32 48 64 256; do
  render_square "$size" "$work/ico-$size.png"
done
convert "$work"/ico-{16,24,32,48,64,256}.png "$icons/icon.ico"

rsvg-convert "$logo_svg" -o "$work/logo.png"
convert "$work/logo.png" -strip -define png:exclude-chunks=date,time "PNG32:$logo_png"

echo "make_icons: wrote $icons/{32x32.png,128x128.png,128x128@2x.png,icon.icns,icon.ico} and $logo_png"
