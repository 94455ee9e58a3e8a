#!/usr/bin/env bash
# Sets up what is missing, builds everything, and runs every test: the page's tests, the
# native unit tests, the end-to-end tests of the real window under Xvfb, and the native
# unit tests once more in a build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export HUB_BUILD_DIR=${HUB_BUILD_DIR:-"$root/build"}
# Line tables only (-g1): enough for file and line in backtraces and sanitizer reports, and
# full debug information costs about a quarter of the compile time and most of the link time.
"$root/scripts/setup.sh" -DHUB_BUILD_TESTS=ON -DHUB_BUILD_BENCHMARKS=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"

echo "== page tests"
(cd "$root/web" && npm test)

echo "== native unit and end-to-end tests"
ctest --test-dir "$HUB_BUILD_DIR" --output-on-failure -j "$(nproc)"

echo "== native unit tests with sanitizers"
# Only the unit tests run here, so neither the benchmarks nor the end-to-end tests are built.
# Unoptimised: the sanitizers instrument the same code either way, and an optimised build of
# these tests takes nearly three times as long to compile.
sanitize_dir="$HUB_BUILD_DIR-sanitize"
cmake -S "$root" -B "$sanitize_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DHUB_SANITIZE=ON -DHUB_BUILD_TESTS=ON -DHUB_BUILD_BENCHMARKS=OFF -DHUB_BUILD_E2E_TESTS=OFF
cmake --build "$sanitize_dir"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$sanitize_dir" --output-on-failure -j "$(nproc)" -L unit
