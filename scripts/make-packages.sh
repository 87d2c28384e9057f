#!/usr/bin/env bash
# Makes the release packages, the .deb and the Windows zip, from the
# optimised build with the tests off: what a packager runs after
# examples/try.sh. Installs the packages it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
ensure_packages --only "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"
claim_clone
trap give_back EXIT
for preset in package package-windows-x86; do
  cmake --workflow --preset "$preset"
done
deb=$(echo build/package/*.deb) zip=$(echo build/package-windows-x86/*.zip)
echo "the Debian package: $deb"
echo "  install it as root: apt install ./$deb   (or: sudo apt install ./$deb)"
echo "the Windows zip: $zip"
