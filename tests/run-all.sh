#!/usr/bin/env bash
# Installs what the build and the tests need, then runs every test that CI
# runs: the native debug build (sanitizers) and release build, then the
# 32-bit Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
cmake --workflow --preset default
cmake --workflow --preset release
cmake --workflow --preset windows-x86
