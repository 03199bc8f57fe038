#!/usr/bin/env bash
# The main job: the simulated game quits once as shipped and once with
# Velstrand.dll loaded; both quit timelines, their quit-to-exit times and the
# plug-in's log are shown.
set -euo pipefail
# Tools print their tables and messages untranslated; grep, sort and tr compare bytes.
export LC_ALL=C
build_dir=${1:-build}
source "$(dirname "$0")/wine-session.sh" "$build_dir"
wine_session_start
trap wine_session_stop EXIT

bin="$(cd "$build_dir" && pwd)/bin"
game="$(cd "$build_dir" && pwd)/demo-game"
rm -rf "$game" && mkdir -p "$game" && cd "$game"
quit_after=500

echo "== The game's address library"
wine_run "$bin/simgame.exe" --write-addrlib --no-messages | grep '^host: wrote'

# Runs the game with a quit and prints its timeline; the last argument is the file
# that keeps the whole output.
run_game() {
  local output=$1
  shift
  # The exit code is the game's own, shown in its timeline.
  { wine_run "$bin/simgame.exe" --quit-after "$quit_after" "$@" || true; } | tee "$output" |
    grep -E '^(game|sites after|host: branch)'
}

# The milliseconds from the quit to the process's end, from a timeline.
quit_to_exit() { sed -n 's/^game: \[+ *\([0-9.]*\) ms\] process end.*/\1/p' "$1"; }

echo
echo "== 1. The game as shipped: the player quits ${quit_after} ms after loading"
run_game "$game/shipped.txt"

echo
echo "== 2. The same game with $bin/Velstrand.dll"
find "$wine_state/home" -path '*SFSE/Logs/Velstrand.log' -delete  # this run's log only
run_game "$game/fixed.txt" --plugin "$bin/Velstrand.dll" --dump-patch-sites

shipped=$(quit_to_exit "$game/shipped.txt")
fixed=$(quit_to_exit "$game/fixed.txt")
echo
echo "== Quit to process end"
printf '  as shipped:      %8.1f ms\n' "$shipped"
printf '  with Velstrand:  %8.1f ms\n' "$fixed"
awk -v a="$shipped" -v b="$fixed" 'BEGIN { printf "  %.1fx faster\n", a / b }'

log=$(find "$wine_state/home" -path '*SFSE/Logs/Velstrand.log' -print -quit)
echo
echo "== The log Velstrand wrote: ${log#"$PWD"/}"
cat "$log"
