#!/usr/bin/env bash
# Checks a built library's export and import tables with objdump: exactly the
# two plug-in exports, and nothing imported beyond the system's own DLLs; and
# that no folder of the machine that built it is named inside it.
# Usage: pe-imports.sh OBJDUMP LIBRARY [FOLDER...]   (FOLDERs: the checkout, the build tree)
set -euo pipefail
# Tools print their tables and messages untranslated; grep, sort and tr compare bytes.
export LC_ALL=C
objdump=$1
library=$2
shift 2
table=$("$objdump" -p "$library")

exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$table" | sed -n 's/^\s*\[ *[0-9]*\] //p' | sort | tr '\n' ' ')
if [ "$exports" != "SFSEPlugin_Load SFSEPlugin_Version " ]; then
  echo "unexpected exports: $exports"
  exit 1
fi

system_dlls='^(KERNEL32|msvcrt|USER32|SHELL32|ole32|VERSION|ADVAPI32)\.dll$'
status=0
while read -r dll; do
  if ! grep -Eiq "$system_dlls" <<<"$dll"; then
    echo "imports a non-system DLL: $dll"
    status=1
  fi
done < <(sed -n 's/^\s*DLL Name: //p' <<<"$table")

for folder in /tmp/ /home/ /root/ "$@"; do
  if grep -aqF "$folder" "$library"; then
    echo "names a build machine's folder: $folder ($(grep -aoF "$folder" "$library" | head -n 1))"
    status=1
  fi
done
[ $status -eq 0 ] && echo "exports and imports are as expected, and no build folder is named"
exit $status
