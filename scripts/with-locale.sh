#!/usr/bin/env bash
# Runs a Windows program under Wine in a Unix locale, so that the Windows
# process gets that locale's active code page (ja_JP: 932, ru_RU: 1251).
# The locale is compiled into the state folder on first use.
# Usage: with-locale.sh LOCALE CODE_PAGE STATE_DIR PROGRAM [ARGS...]
set -euo pipefail
locale=$1 code_page=$2 state=$(realpath -m "$3")
shift 3
locales="$state/locales"
if [ ! -d "$locales/$locale.UTF-8" ]; then
  mkdir -p "$locales"
  localedef -i "$locale" -f UTF-8 "$locales/$locale.UTF-8"
fi
export LOCPATH="$locales" LC_ALL="$locale.UTF-8" VELSTRAND_TEST_CODE_PAGE="$code_page"
exec "$(dirname "$0")/wine-run.sh" "$state" "$@"
