#!/usr/bin/env bash
# Draws the page's artwork: the three application icons (each with a twin without its
# tile), two PNG marks and the two background images. The outputs are committed; run this
# only after changing a drawing here. Needs ImageMagick's `convert`; every random source is
# seeded and time stamps are left out, so reruns give the same bytes.
set -euo pipefail

web="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
icons="$web/public/icons"
assets="$web/src/assets"
mkdir -p "$icons" "$assets"

if ! command -v convert >/dev/null 2>&1; then
  echo "make-artwork: ImageMagick's convert is missing (apt-get install imagemagick)" >&2
  exit 1
fi

# ---- Application icons: a rounded tile and a glyph on a 1024 x 1024 view box -------------
# The _nobg twin holds the same glyph at the same coordinates, without the tile.
write_icon() {
  local name="$1" tile="$2" glyph="$3"
  {
    printf '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1024 1024" width="1024" height="1024">\n'
    printf '%s\n' "$tile" "$glyph"
    printf '</svg>\n'
  } >"$icons/$name.svg"
  {
    printf '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1024 1024" width="1024" height="1024">\n'
    printf '%s\n' "$glyph"
    printf '</svg>\n'
  } >"$icons/${name}_nobg.svg"
}

# Quennet: a crescent over three waves.
write_icon quennet \
'<defs><linearGradient id="qt" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#1d3f8f"/><stop offset="1" stop-color="#0b1a3d"/></linearGradient></defs>
<rect x="64" y="64" width="896" height="896" rx="200" fill="url(#qt)"/>' \
'<g fill="none" stroke-linecap="round">
<path d="M604 236a200 200 0 1 0 120 300a160 160 0 1 1 -120 -300z" fill="#ffd27a" stroke="none"/>
<path d="M220 640q73 -60 146 0t146 0t146 0t146 0" stroke="#7bc1ff" stroke-width="40"/>
<path d="M220 730q73 -60 146 0t146 0t146 0t146 0" stroke="#4f9cf0" stroke-width="40"/>
<path d="M220 820q73 -60 146 0t146 0t146 0t146 0" stroke="#2d7fff" stroke-width="40"/>
</g>'

# Brassel: a six-spoke gear around a ring.
brassel_spokes=""
for angle in 0 60 120 180 240 300; do
  brassel_spokes+="<rect x=\"472\" y=\"196\" width=\"80\" height=\"150\" rx=\"18\" fill=\"#f2b44b\" transform=\"rotate($angle 512 512)\"/>"
done
write_icon brassel \
'<defs><radialGradient id="bt" cx="0.5" cy="0.4" r="0.7"><stop offset="0" stop-color="#5a3a1a"/><stop offset="1" stop-color="#21140a"/></radialGradient></defs>
<rect x="64" y="64" width="896" height="896" rx="200" fill="url(#bt)"/>' \
"<g>$brassel_spokes
<circle cx=\"512\" cy=\"512\" r=\"210\" fill=\"#f2b44b\"/>
<circle cx=\"512\" cy=\"512\" r=\"110\" fill=\"#3a2410\"/>
<circle cx=\"512\" cy=\"512\" r=\"46\" fill=\"#ffe2a8\"/>
</g>"

# Lumaro: a four-pointed star with a small companion.
write_icon lumaro \
'<defs><linearGradient id="lt" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#3b1d6e"/><stop offset="1" stop-color="#12304f"/></linearGradient></defs>
<rect x="64" y="64" width="896" height="896" rx="200" fill="url(#lt)"/>' \
'<g>
<path d="M480 200q30 250 280 280q-250 30 -280 280q-30 -250 -280 -280q250 -30 280 -280z" fill="#e9e4ff"/>
<path d="M740 640q12 90 100 100q-88 12 -100 100q-12 -88 -100 -100q88 -10 100 -100z" fill="#9fd8ff"/>
<circle cx="300" cy="760" r="26" fill="#c9b8ff"/>
</g>'

# ---- PNG marks with alpha -----------------------------------------------------------------
# The output file comes first here, so that the shared options can precede it.
png() { local out="$1"; shift; convert "$@" -strip -define png:exclude-chunks=date,time "PNG32:$out"; }

png "$icons/tessina.png" -size 500x500 xc:none \
  -fill '#2f8f7a' -draw 'roundrectangle 40,40 460,460 90,90' \
  -fill '#e8fff7' -draw 'polygon 250,105 395,250 250,395 105,250' \
  -fill '#2f8f7a' -draw 'circle 250,250 250,300'

png "$icons/vrk.png" -size 1000x1000 xc:none \
  -fill '#8a2f4d' -draw 'circle 500,500 500,60' \
  -fill '#ffd9e4' -draw 'polygon 250,290 390,290 500,620 610,290 750,290 560,760 440,760'

# ---- Backgrounds: seeded fractal clouds, softened and tinted -------------------------------
# Drawn at 2400x1800 and kept at 1200x900: the page stretches the image over a 450x850 window,
# these soft clouds look the same either way, and the web view holds every decoded pixel.
convert -size 2400x1800 -seed 1108 plasma:'#241a5c'-'#0d3f52' -blur 0x6 \
  \( -size 2400x1800 gradient:'#f7b94d'-'#150f33' -alpha set -channel A -evaluate set 35% +channel \) \
  -compose overlay -composite -modulate 95,40 -resize 50% -seed 31 -attenuate 0.25 +noise Gaussian \
  -strip -quality 82 -sampling-factor 4:2:0 "$assets/background1.jpg"

convert -size 2400x1800 -seed 2207 plasma:'#0f3b2e'-'#3a1d47' -blur 0x4 \
  \( -size 2400x1800 radial-gradient:'#8fd3ff'-'#05070d' -alpha set -channel A -evaluate set 40% +channel \) \
  -compose softlight -composite -modulate 95,45 -resize 50% -seed 37 -attenuate 0.2 +noise Gaussian \
  -strip -quality 86 -sampling-factor 4:2:0 "$assets/background2.jpg"

echo "make-artwork: wrote $icons/{quennet,brassel,lumaro}{,_nobg}.svg, tessina.png, vrk.png and $assets/background{1,2}.jpg"
