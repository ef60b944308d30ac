#!/usr/bin/env bash
# Front-end tests: the type check, Vitest for the pure functions, then
# Playwright in Debian's Chromium against the test host of the C++ build.
# Ends with one line "ui: N passed, M failed".
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VL_BUILD_DIR:-$root/build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
export VL_BUILD_DIR="$build"
cd "$root/ui"

if [ ! -d node_modules ]; then
  npm ci --no-audit --no-fund || { echo "ui: 0 passed, 1 failed"; exit 1; }
fi

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
passed=0
failed=0
skipped=0

count() { # file key -> number (0 when absent)
  node -e '
    const fs = require("fs");
    try { const j = JSON.parse(fs.readFileSync(process.argv[1], "utf8"));
      const v = process.argv[2].split(".").reduce((o, k) => (o == null ? undefined : o[k]), j);
      console.log(Number(v) || 0);
    } catch { console.log(0); }' "$1" "$2"
}

echo "-- type check"
if npx tsc --noEmit -p tsconfig.json; then passed=$((passed + 1)); else failed=$((failed + 1)); fi

echo "-- vitest"
npx vitest run --reporter=default --reporter=json --outputFile.json="$out/vitest.json"
vitest_rc=$?
vp=$(count "$out/vitest.json" numPassedTests)
vf=$(count "$out/vitest.json" numFailedTests)
if [ "$vitest_rc" -ne 0 ] && [ "$vf" -eq 0 ]; then vf=1; fi
passed=$((passed + vp)); failed=$((failed + vf))

host="${VL_TESTHOST:-$build/tools/testhost/vellora-testhost}"
if [ -z "${VL_TESTHOST:-}" ] && [ ! -x "$host" ]; then
  echo "-- playwright SKIPPED: no test host at $host (build the C++ tree first)"
else
  echo "-- playwright (test host: $host)"
  PLAYWRIGHT_JSON_OUTPUT_NAME="$out/pw.json" npx playwright test --reporter=list,json
  pw_rc=$?
  pp=$(count "$out/pw.json" stats.expected)
  pf=$(( $(count "$out/pw.json" stats.unexpected) + $(count "$out/pw.json" stats.flaky) ))
  if [ "$pw_rc" -ne 0 ] && [ "$pf" -eq 0 ]; then pf=1; fi
  ps=$(count "$out/pw.json" stats.skipped)
  passed=$((passed + pp)); failed=$((failed + pf)); skipped=$((skipped + ps))
fi

if [ "$skipped" -gt 0 ]; then
  echo "ui: $passed passed, $failed failed, $skipped skipped"
else
  echo "ui: $passed passed, $failed failed"
fi
[ "$failed" -eq 0 ]
