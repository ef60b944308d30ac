#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ tests through ctest, then the
# front-end tests and the short fuzz runs when their parts exist.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VL_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
(cd "$build" && ctest --output-on-failure --timeout 600 -j "$(nproc)")
for extra in "$root"/scripts/test-*.sh; do
  [ -x "$extra" ] || continue
  echo "== $(basename "$extra")"
  "$extra"
done
