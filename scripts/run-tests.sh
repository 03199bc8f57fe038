#!/usr/bin/env bash
# Runs every test of a built tree under one wineserver.
set -euo pipefail
build_dir=${1:-build}
source "$(dirname "$0")/wine-session.sh" "$build_dir"
wine_session_start
trap wine_session_stop EXIT
ctest --test-dir "$build_dir" --no-tests=error --output-on-failure -j "$(nproc)"
