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
# Wine names Unix files in the locale's character set: in one that isn't UTF-8
# (C, POSIX) a Windows file name outside ASCII has no Unix name.
if [ "$(locale charmap 2>/dev/null)" != "UTF-8" ]; then
  export LC_ALL=C.UTF-8
fi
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
