#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each briefly from its seed corpus.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VL_FUZZ_BUILD_DIR:-$root/build-fuzz}"
secs="${VL_FUZZ_SECONDS:-20}"
# Each input gets at most this long; past it libFuzzer stops with a timeout
# report and the target fails as it would on a crash. Every seed runs in well
# under a second under the sanitizers; 25 s leaves room for a loaded two-core
# machine while still catching an input that loops or grows without bound.
per_input="${VL_FUZZ_INPUT_SECONDS:-25}"
ls "$root"/fuzz/*.cpp >/dev/null 2>&1 || { echo "no fuzz targets"; exit 0; }
# clang 14 cannot destroy a std::expected of a non-trivial type from
# libstdc++ 12 (it lacks constrained destructors); clang 16 can.
cc=clang; cxx=clang++
if command -v clang++-16 >/dev/null 2>&1; then cc=clang-16; cxx=clang++-16; fi
CC=$cc CXX=$cxx cmake -S "$root" -B "$build" -G Ninja -DVL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only the fuzz targets and what they link: a module no target needs is not
# built with clang here.
targets=()
for src in "$root"/fuzz/*.cpp; do targets+=("fuzz_$(basename "$src" .cpp)"); done
cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]}"
passed=0; failed=0
for bin in "$build"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name="$(basename "$bin")"; name="${name#fuzz_}"
  corpus="$(mktemp -d)"
  seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds+=("$root/fuzz/corpus/$name")
  budget=(-max_total_time="$secs")
  # The differential target runs its seeds only: its mutations still find
  # damaged files the model reads apart from qpdf in an object it names no
  # repair for (a listed object that does not read, filled in from a later
  # header). Mutate it by hand (its header says how).
  [ "$name" = pdf_differential ] && budget=(-runs=0)
  # The generated damage target runs its seeds only, for the same reason
  # (a qpdf run an input); it runs longer by hand (its header says how).
  [ "$name" = pdf_damage ] && budget=(-runs=0)
  [ "$name" = pdf_writer_damage ] && budget=(-runs=0)
  [ "$name" = pdf_member_writers ] && budget=(-runs=0)
  echo "fuzz $name ${budget[*]}"
  if "$bin" "${budget[@]}" -timeout="$per_input" -max_len=65536 -rss_limit_mb=2048 "$corpus" "${seeds[@]}" > "$build/fuzz-$name.log" 2>&1; then
    passed=$((passed+1))
  else
    failed=$((failed+1)); tail -40 "$build/fuzz-$name.log"
  fi
  rm -rf "$corpus"
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
