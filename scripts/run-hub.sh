#!/usr/bin/env bash
# Sets up what is missing, builds, and launches Tervalune Solmere Hub.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" -DHUB_BUILD_TESTS=OFF -DHUB_BUILD_BENCHMARKS=OFF
exec "${HUB_BUILD_DIR:-$root/build}/src/tervalune-solmere-hub"
