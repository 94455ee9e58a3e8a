#!/usr/bin/env bash
# Installs what is missing, builds the page and the hub. Safe to run again: what is already
# up to date is left as it is (see build-page.sh), so a run on an unchanged tree needs no
# network and takes seconds.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${HUB_BUILD_DIR:-"$root/build"}

debian_packages=(
  build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev libssl-dev libsodium-dev
  libarchive-dev zlib1g-dev libplist-dev libbrotli-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev minisign openssl
  libxcb1-dev xvfb xauth webkit2gtk-driver xdotool x11-utils xclip imagemagick
  curl libarchive-tools openbox
)

# One dpkg-query for the whole list: a process per package made this check cost more than
# the rest of a run on an up-to-date tree.
missing_packages() {
  local -A installed=()
  local package status
  while read -r package status; do
    if [ "$status" = "install ok installed" ]; then installed[$package]=1; fi
  done < <(dpkg-query -W -f='${Package} ${Status}\n' "$@" 2>/dev/null || true)
  for package in "$@"; do
    [ -n "${installed[$package]:-}" ] || echo "$package"
  done
}

install_debian_packages() {
  local missing
  missing=$(missing_packages "${debian_packages[@]}")
  [ -z "${missing// /}" ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: $missing" >&2
    echo "Run this script as root (or install them with apt-get) and try again." >&2
    exit 1
  fi
  echo "Installing: $missing"
  apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
}

build_hub() {
  cmake -S "$root" -B "$build_dir" -G Ninja "$@"
  cmake --build "$build_dir"
}

"$root/scripts/build-page.sh" --check
install_debian_packages
"$root/scripts/build-page.sh"
build_hub "$@"
