#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ tests through ctest, then the
# extra suites (scripts/test-*.sh: front end, fuzzing) when their parts exist.
# Ends with one line adding up every suite.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VL_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh" || exit 1
"$root/scripts/build.sh" || exit 1

log="$(mktemp)"
(cd "$build" && ctest --output-on-failure --timeout 600 -j "$(nproc)") 2>&1 | tee "$log"
ctest_status=${PIPESTATUS[0]}
summary="$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)"
failed=$(echo "$summary" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/')
total=$(echo "$summary" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/')
all_passed=$(( ${total:-0} - ${failed:-0} ))
all_failed=${failed:-0}
[ "$ctest_status" -ne 0 ] && [ "$all_failed" -eq 0 ] && all_failed=1

for extra in "$root"/scripts/test-*.sh; do
  [ -x "$extra" ] || continue
  echo "== $(basename "$extra")"
  "$extra" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  line="$(grep -E '^([A-Za-z-]+: )?[0-9]+ passed, [0-9]+ failed' "$log" | tail -1)"
  p=$(echo "$line" | sed -nE 's/^([A-Za-z-]+: )?([0-9]+) passed, ([0-9]+) failed.*/\2/p')
  f=$(echo "$line" | sed -nE 's/^([A-Za-z-]+: )?([0-9]+) passed, ([0-9]+) failed.*/\3/p')
  all_passed=$(( all_passed + ${p:-0} ))
  all_failed=$(( all_failed + ${f:-0} ))
  [ "$status" -ne 0 ] && [ "${f:-0}" -eq 0 ] && all_failed=$(( all_failed + 1 ))
done
rm -f "$log"
echo "total: $all_passed passed, $all_failed failed"
[ "$all_failed" -eq 0 ]
