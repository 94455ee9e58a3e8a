#!/usr/bin/env bash
# Brings the page's npm packages (web/node_modules) and the built page (web/dist) up to date,
# and does nothing else: `npm ci` runs only when the packages were not installed from the
# lock file as it is now, and the page is built only when one of its inputs changed since
# the last build (any file of web/ outside node_modules/ and dist/, or HUB_FEEDBACK_URL) or
# the built page is missing or was changed. So a second run on an unchanged tree needs
# neither npm nor the network, and takes a fraction of a second.
#
#   build-page.sh [WEB_DIR]           bring WEB_DIR (default: the repository's web/) up to date
#   build-page.sh --check [WEB_DIR]   only say whether Node.js can do what is left to do:
#                                     fails with the reason when npm has work and Node.js is
#                                     missing or too old, succeeds otherwise
#
# What the last successful steps were made from is noted in node_modules/ (which `npm ci`
# replaces as a whole, notes included): .hub-installed-from holds the hash of the lock file
# and package.json, .hub-page-built-from the hash of the page's inputs and of the built page.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

check_only=false
if [ "${1:-}" = "--check" ]; then
  check_only=true
  shift
fi
web=$(cd "${1:-$root/web}" && pwd)
installed_note="$web/node_modules/.hub-installed-from"
built_note="$web/node_modules/.hub-page-built-from"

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

# One hash over the names and contents of the files that `find` lists with the arguments
# given (a starting folder and what to leave out), in a fixed order.
hash_of_files() {
  local hash
  hash=$(find "$@" -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum | sha256sum)
  echo "${hash%% *}"
}

packages_source() {
  local hash
  hash=$(cd "$web" && cat package-lock.json package.json | sha256sum)
  echo "${hash%% *}"
}

# The page is made from every file of web/ except the packages and the build's output (the
# lock file and the Vite and TypeScript settings included), and from the feedback address
# that the build compiles in.
page_source() {
  local inputs
  inputs=$(cd "$web" && hash_of_files . -path ./node_modules -prune -o -path ./dist -prune -o)
  echo "inputs $inputs HUB_FEEDBACK_URL=${HUB_FEEDBACK_URL-(unset)}"
}

built_page() {
  [ -f "$web/dist/index.html" ] || return 0
  echo "output $(cd "$web" && hash_of_files dist)"
}

packages_current() {
  [ -f "$installed_note" ] && [ "$(<"$installed_note")" = "$(packages_source)" ]
}

page_current() {
  [ -f "$built_note" ] && [ "$(<"$built_note")" = "$(page_source)"$'\n'"$(built_page)" ]
}

# Written beside its final place and renamed over it, so that a run cut short never leaves
# a note that claims more than was done.
write_note() {
  local note=$1 text=$2
  printf '%s\n' "$text" >"$note.tmp"
  mv -f "$note.tmp" "$note"
}

install_packages() {
  local source
  source=$(packages_source)
  echo "Installing the page's npm packages (npm ci)"
  # A page built with other packages is built again.
  rm -f "$built_note"
  (cd "$web" && npm ci --no-audit --no-fund)
  write_note "$installed_note" "$source"
}

build_page() {
  local source
  source=$(page_source)
  echo "Building the page (npm run build)"
  (cd "$web" && npm run build)
  write_note "$built_note" "$source"$'\n'"$(built_page)"
}

if $check_only; then
  { packages_current && page_current; } || check_node
  exit 0
fi
if ! packages_current; then
  check_node
  install_packages
fi
if ! page_current; then
  check_node
  build_page
fi
