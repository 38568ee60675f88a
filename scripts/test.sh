#!/usr/bin/env bash
# Builds the launcher with AddressSanitizer and UBSan, warnings as errors, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${LAUNCHER_TEST_BUILD_DIR:-build-test}"
scripts/check_layering.sh
scripts/setup.sh "$build_dir" -DLAUNCHER_SANITIZE=ON -DLAUNCHER_WERROR=ON
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 600 "$@"
