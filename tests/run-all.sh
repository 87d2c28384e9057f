#!/usr/bin/env bash
# Installs what the build and the tests need, then runs every test that CI
# runs: the native debug build (sanitizers, power cuts) and release build,
# then the 32-bit Windows build under Wine (its power cuts too). The tests
# need root (loop devices, mounts, a second user), so a user's run goes
# through sudo.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" || exit 1
find_root "Running the tests (loop devices, mounts, a second user)" \
  "cd $(printf %q "$PWD") && bash tests/run-all.sh" || exit 1
passed=() failed=()
for preset in default release windows-x86; do
  if "${AS_ROOT[@]}" cmake --workflow --preset "$preset"; then
    passed+=("$preset")
  else
    failed+=("$preset")
  fi
done
# What root built in a user's clone goes back to that user.
((EUID == 0)) || "${AS_ROOT[@]}" chown -R "$(id -u):$(id -g)" build
echo "workflows passed: ${passed[*]:-none}; failed: ${failed[*]:-none}"
((${#failed[@]} == 0))
