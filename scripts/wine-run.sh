#!/usr/bin/env bash
# Runs a Windows program under Wine with a prefix and a HOME of the build tree's own.
# Usage: wine-run.sh STATE_DIR PROGRAM [ARGS...]
set -euo pipefail
state=$(realpath -m "$1")
shift
mkdir -p "$state/home"
export WINEPREFIX="$state/prefix" HOME="$state/home"
export WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY
wine=/usr/lib/wine/wine64
# The first use creates the prefix; the lock keeps parallel first uses from racing.
# Waiting for the boot's server to settle saves the next program a long stall.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      "$wine" wineboot -i >/dev/null 2>&1
      timeout 300 /usr/lib/wine/wineserver -w || true
    fi
  ) 9>"$state/boot.lock"
fi
exec "$wine" "$@"
