#!/usr/bin/env bash
# Builds the plain C++ natively with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, runs its unit tests, then each libFuzzer target
# for SECONDS (default 300) on a working copy of its seed corpus.
# Usage: fuzz.sh [SECONDS] [BUILD_DIR]
set -euo pipefail
# Tools print their tables and messages untranslated; grep, sort and tr compare bytes.
export LC_ALL=C
seconds=${1:-300}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build/native}

# A tree configured before the native build compiled C (Zydis) took the host's cc
# for GoogleTest's C: it is configured anew, with clang for both languages.
if [ ! -f "$build/build.ninja" ] || ! grep -q '^CMAKE_C_COMPILER:[A-Z]*=.*clang' "$build/CMakeCache.txt"; then
  cmake --fresh -S "$root/native" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-19 \
    -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
fi
cmake --build "$build"

echo "== unit tests under ASan and UBSan"
"$build/bin/portable_tests" --gtest_color=no --gtest_brief=1

for target in decode instructions round_trip sort_and_find; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  cp -n "$root/tests/fuzz/corpus/$target/"* "$corpus/"
  echo "== fuzz_$target for ${seconds} s"
  # A finding stops the run with a non-zero status and leaves its input in the build folder.
  status=0
  (cd "$build" && "$build/bin/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 "$corpus") \
    >"$build/fuzz_$target.log" 2>&1 || status=$?
  grep -E '^#[0-9]+[[:space:]]+DONE|^stat::(number_of_executed_units|peak_rss_mb)' "$build/fuzz_$target.log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$build/fuzz_$target.log"
    echo "fuzz_$target found a fault (exit status $status)"
    exit 1
  fi
done
