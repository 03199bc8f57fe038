#!/usr/bin/env bash
# Helpers for scripts that run several Windows programs: one wineserver stays up
# for the whole run, so no program pays for starting it.
# Usage: source scripts/wine-session.sh BUILD_DIR

wine_state="$(cd "$1" && pwd)/wine"
wine_scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
wine_run() { "$wine_scripts/wine-run.sh" "$wine_state" "$@"; }

wine_session_start() {
  wine_run cmd /c exit 0 >/dev/null 2>&1 || true   # creates the prefix on first use
  # Persistent until 60 s after the last program; one already running serves as well.
  WINEPREFIX="$wine_state/prefix" /usr/lib/wine/wineserver -p60 2>/dev/null || true
}

wine_session_stop() {
  WINEPREFIX="$wine_state/prefix" /usr/lib/wine/wineserver -k 2>/dev/null || true
}
