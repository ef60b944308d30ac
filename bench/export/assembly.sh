#!/usr/bin/env bash
# Page assembly against its peers in one run: merging ten files of 200 pages
# next to qpdf and `mutool merge`, then extracting one page of 20,000 and
# splitting 2,000 pages next to qpdf, each on generated pages and on real
# ones (a pdfTeX manual from /usr/share/doc). Every row gives medians of
# RUNS interleaved runs and our ratios to each peer; the size rows give what
# each wrote against qpdf's. Run pinned on a quiet machine, e.g.
# `taskset -c 4-7 bench/export/assembly.sh build 7`.
#
#   bench/export/assembly.sh [build-dir] [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$here/merge.sh" "$@"
"$here/pages.sh" "$@"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
