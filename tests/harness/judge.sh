#!/usr/bin/env bash
# Runs one GoogleTest program and judges the run by what it printed, never by
# its exit status alone: under Wine a program that crashed may still exit 0.
# It passes only with GoogleTest's summary of at least MIN_TESTS passed tests
# (1 unless given), no failed test, no crash reported by Wine for the program
# or any child it started (a stack overflow included, which Wine reports only on
# its err channel), GoogleTest's own proof that it was not cut short, an exit
# code of 0 as run_program saw it from inside Wine, and an end within its time
# with no process left holding its output. Each reason for failing is printed
# on a line of its own.
# Usage: judge.sh [--min-tests N] SECONDS COMMAND [ARGS...]   (COMMAND runs run_program.exe PROGRAM ...)
set -uo pipefail
min_tests=1
if [ "${1:-}" = --min-tests ]; then
  min_tests=$2
  shift 2
fi
seconds=$1
shift
output=$(mktemp)
trap 'rm -f "$output" "$output.running"' EXIT

# The command line alone says what runs: a caller's GTEST_FILTER, shards or
# repeats would make a partial run look whole.
while read -r name; do unset "$name"; done < <(compgen -e | grep '^GTEST_')
# GoogleTest creates this file when it starts and removes it when it finishes
# normally: a run that ends any other way leaves it behind.
export TEST_PREMATURE_EXIT_FILE="$output.running"
# Wine reports a stack overflow only as an error of its virtual memory channel.
export WINEDEBUG="${WINEDEBUG:--all},err+virtual"

started=$SECONDS
# Written inside timeout's reach: a child that outlives the program can't hold the judge.
timeout --kill-after=10 "$seconds" "$@" >"$output" 2>&1
status=$?
elapsed=$((SECONDS - started))
cat "$output"
# The program ran in the caller's locale; the judging reads bytes.
export LC_ALL=C
lines=$(tr -d '\r' <"$output")

reasons=()
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ] || [ "$elapsed" -gt "$seconds" ]; then
  reasons+=("it ran past its timeout of $seconds s")
fi
# Wine's own services (explorer, services, winedevice), started on demand by the
# first program that needs them, inherit its output and stay: they don't count.
while read -r process; do
  command=$(tr '\0' ' ' <"$process/cmdline" 2>/dev/null)
  case "$command" in
    'C:\windows\'* | *wineserver*) ;;
    *) reasons+=("a process it started still runs: ${process#/proc/} $command") ;;
  esac
done < <(find /proc/[0-9]*/fd -lname "$output" 2>/dev/null | sed 's|/fd/.*||' | sort -u)
while IFS= read -r line; do
  reasons+=("the output shows a crash: $line")
done < <(grep -E 'wine: Unhandled|^Unhandled exception|:err:virtual:virtual_setup_exception stack overflow' <<<"$lines")
while IFS= read -r line; do
  reasons+=("a test failed: $line")
done < <(grep -E '^\[  FAILED  \] ' <<<"$lines")
passed=$(sed -nE 's/^\[  PASSED  \] ([1-9][0-9]*) tests?\.$/\1/p' <<<"$lines" | tail -n 1)
if [ -z "$passed" ]; then
  reasons+=("no summary of one or more passed tests: no test ran, or the program ended early")
elif [ "$passed" -lt "$min_tests" ]; then
  reasons+=("only $passed tests ran, fewer than the $min_tests this run holds")
fi
[ -e "$output.running" ] && reasons+=("GoogleTest did not finish: the program ended before its end")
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
