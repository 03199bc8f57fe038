#!/usr/bin/env bash
# Runs a command in a Unix locale compiled for it, whatever the machine has
# installed: a Windows program run so under Wine gets that locale's active code
# page (ja_JP: 932, ru_RU: 1251), and tools print in its language. The locale is
# compiled into STATE_DIR/locales on first use.
# Usage: with-locale.sh LOCALE STATE_DIR COMMAND [ARGS...]
set -euo pipefail
locale=$1 state=$(realpath -m "$2")
shift 2
locales="$state/locales"
if [ ! -d "$locales/$locale.UTF-8" ]; then
  mkdir -p "$locales"
  # Compiled aside and moved into place, so a parallel run never sees half a locale.
  staging=$(mktemp -d "$locales/.$locale.XXXXXX")
  localedef -i "$locale" -f UTF-8 "$staging/$locale.UTF-8"
  mv -T "$staging/$locale.UTF-8" "$locales/$locale.UTF-8" 2>/dev/null || true
  rm -rf "$staging"
fi
exec env -u LANGUAGE LOCPATH="$locales" LC_ALL="$locale.UTF-8" "$@"
