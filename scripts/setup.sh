#!/usr/bin/env bash
# Installs what is missing, builds the page and the hub. Safe to run again.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${HUB_BUILD_DIR:-"$root/build"}

debian_packages=(
  build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev libssl-dev libsodium-dev
  libarchive-dev zlib1g-dev libplist-dev libbrotli-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev minisign openssl
  libxcb1-dev xvfb xauth webkit2gtk-driver xdotool x11-utils imagemagick
  curl libarchive-tools
)

missing_packages() {
  for package in "$@"; do
    dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed$' || echo "$package"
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

# The page's build tools (Vite 7) need Node.js ^20.19 or >= 22.12. Debian 12's own nodejs
# is 18, so it is not installed from here: that Node would only fail later, inside the build.
node_problem() {
  if ! command -v node >/dev/null 2>&1; then
    echo "Node.js is not installed"
    return
  fi
  local version major minor
  version=$(node --version 2>/dev/null || true)
  version=${version#v}
  if ! [[ $version =~ ^([0-9]+)\.([0-9]+)\. ]]; then
    echo "cannot read the version of Node.js ($(command -v node))"
    return
  fi
  major=${BASH_REMATCH[1]}
  minor=${BASH_REMATCH[2]}
  if ! { [ "$major" -eq 20 ] && [ "$minor" -ge 19 ]; } &&
     ! { [ "$major" -eq 22 ] && [ "$minor" -ge 12 ]; } && [ "$major" -lt 23 ]; then
    echo "Node.js $version ($(command -v node)) is too old for the page's build tools"
    return
  fi
  if ! command -v npm >/dev/null 2>&1; then
    echo "npm is not installed (Node.js $version is)"
  fi
}

check_node() {
  local problem
  problem=$(node_problem)
  [ -z "$problem" ] && return 0
  cat >&2 <<MESSAGE
$problem.
Building the page needs Node.js 20.19 or later 20.x, or 22.12 or later, with npm
(Debian 12's nodejs package is 18, which is too old). Install one, for example the
current LTS from https://nodejs.org/en/download (or the nodejs package of
https://deb.nodesource.com, or nvm), make sure \`node\` and \`npm\` are on PATH, and
run this script again.
MESSAGE
  exit 1
}

build_page() {
  (cd "$root/web" && npm ci --no-audit --no-fund && npm run build)
}

build_hub() {
  cmake -S "$root" -B "$build_dir" -G Ninja "$@"
  cmake --build "$build_dir"
}

check_node
install_debian_packages
build_page
build_hub "$@"
