#!/usr/bin/env bash
# Start-up side by side with Evince (and MuPDF's viewer when installed) on the
# paging benchmark's 2,016-page typeset manual: visually ready over the whole
# window (its bars and buttons too, so a first frame drawn before the page is
# usable does not count as ready), first page shown, interactive ready (the
# first Page Down that moves the view), and the CPU time of each viewer's
# processes by then; medians of interleaved runs and the ratios.
#
#   bench/viewer/visual_ready.sh [build-dir] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
runs="${2:-5}"
exec /usr/bin/python3 "$root/bench/viewer/paging.py" --exe "$build/vellora" --runs "$runs" --only startup
