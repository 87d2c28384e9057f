#!/usr/bin/env bash
# Builds the release tool and runs it once on a copy of examples/layout:
# dest holds only korvane.db, first only korvane.csk, second both.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/.."
source scripts/packages.sh
ensure_packages --only "${BUILD_PACKAGES[@]}"
claim_clone
trap give_back EXIT
# Trying the tool needs none of the test tools; the test workflows turn
# the tests back on.
cmake --preset release -DBUILD_TESTING=OFF >/dev/null
cmake --build --preset release --target ensure-pair >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"; give_back' EXIT
cp -r examples/layout/. "$work"
show() { for f in "$work"/dest/*; do printf '  %s: %s\n' "${f#"$work"/}" "$(cat "$f")"; done; }
echo "before:"; show
status=0
./build/release/ensure-pair "$work/dest" "$work/first" "$work/second" || status=$?
echo "ran: ensure-pair dest first second -> exit status $status"
echo "after:"; show
echo "the tool: $PWD/build/release/ensure-pair"
