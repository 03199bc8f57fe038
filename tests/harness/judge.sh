#!/usr/bin/env bash
# Runs one GoogleTest program and judges the run by what it printed, never by
# its exit status alone: under Wine a program that crashed may still exit 0.
# It passes only with GoogleTest's summary of one or more passed tests, no
# failed test, no crash reported by Wine for the program or any child it
# started, an exit code of 0 as run_program saw it from inside Wine, and an end
# within its time. Each reason for failing is printed on a line of its own.
# Usage: judge.sh SECONDS COMMAND [ARGS...]   (COMMAND runs run_program.exe PROGRAM ...)
set -uo pipefail
seconds=$1
shift
output=$(mktemp)
trap 'rm -f "$output"' EXIT

timeout --kill-after=10 "$seconds" "$@" 2>&1 | tee "$output"
status=${PIPESTATUS[0]}
# The program ran in the caller's locale; the judging reads bytes.
export LC_ALL=C
lines=$(tr -d '\r' <"$output")

reasons=()
[ "$status" -eq 124 ] || [ "$status" -eq 137 ] && reasons+=("it ran past its timeout of $seconds s")
while IFS= read -r line; do
  reasons+=("the output shows a crash: $line")
done < <(grep -E '^(wine: Unhandled|Unhandled exception)' <<<"$lines")
while IFS= read -r line; do
  reasons+=("a test failed: $line")
done < <(grep -E '^\[  FAILED  \] ' <<<"$lines")
grep -Eq '^\[  PASSED  \] [1-9][0-9]* tests?\.$' <<<"$lines" ||
  reasons+=("no summary of one or more passed tests: no test ran, or the program ended early")
exit_line=$(grep -E '^run_program: exit code 0x[0-9A-F]{8}$' <<<"$lines" | tail -n 1)
if [ -z "$exit_line" ]; then
  reasons+=("no exit code from run_program")
elif [ "$exit_line" != "run_program: exit code 0x00000000" ]; then
  reasons+=("the program ended with ${exit_line#run_program: }")
fi
[ "$status" -eq 0 ] || [ "$status" -eq 124 ] || [ "$status" -eq 137 ] || reasons+=("the command exited $status")

if [ ${#reasons[@]} -eq 0 ]; then
  echo "judge: passed"
  exit 0
fi
for reason in "${reasons[@]}"; do
  echo "judge: failed: $reason"
done
exit 1
