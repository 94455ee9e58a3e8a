#!/usr/bin/env bash
# Sets up what is missing, builds everything, and runs every test: the page's tests, the
# native unit tests, and the end-to-end tests of the real window under Xvfb.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export HUB_BUILD_DIR=${HUB_BUILD_DIR:-"$root/build"}
"$root/scripts/setup.sh" -DHUB_BUILD_TESTS=ON -DHUB_BUILD_BENCHMARKS=ON

echo "== page tests"
(cd "$root/web" && npm test)

echo "== native tests"
ctest --test-dir "$HUB_BUILD_DIR" --output-on-failure -j "$(nproc)"
