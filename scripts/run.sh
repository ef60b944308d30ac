#!/usr/bin/env bash
# Sets up, builds and starts the viewer with any PDF files given.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
exec "${VL_BUILD_DIR:-$root/build}/vellora" "$@"
