#!/usr/bin/env bash
# Loads the built plug-in into the simulated game and shows the log it wrote.
set -euo pipefail
build_dir=${1:-build}
source "$(dirname "$0")/wine-session.sh" "$build_dir"
wine_session_start
trap wine_session_stop EXIT

bin="$(cd "$build_dir" && pwd)/bin"
echo "== The simulated game loads $bin/Velstrand.dll"
wine_run "$bin/simgame.exe" --plugin "$bin/Velstrand.dll"

log=$(find "$wine_state/home" -path '*SFSE/Logs/Velstrand.log' -print -quit)
echo
echo "== The log it wrote: ${log#"$PWD"/}"
cat "$log"
