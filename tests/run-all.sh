#!/usr/bin/env bash
# Installs what the build and the tests need, then runs every test that CI
# runs: the native debug build (sanitizers, power cuts) and release build,
# then the 32-bit Windows build under Wine (its power cuts too). The tests
# need root (loop devices, mounts, a second user), so a user's run goes
# through sudo.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
# One request for root covers both the packages and the tests.
find_root "Installing what the tests need and running them (loop devices, mounts, a second user)" \
  "cd $(printf %q "$PWD") && bash tests/run-all.sh" || exit 1
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" || exit 1

claim_clone
trap give_back EXIT

passed=() failed=()
for preset in default release windows-x86; do
  if "${AS_ROOT[@]}" cmake --workflow --preset "$preset"; then
    passed+=("$preset")
  else
    failed+=("$preset")
  fi
done
echo "workflows passed: ${passed[*]:-none}; failed: ${failed[*]:-none}"
((${#failed[@]} == 0))
