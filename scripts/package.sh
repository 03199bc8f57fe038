#!/usr/bin/env bash
# Builds the release from a tested build tree, into BUILD_DIR/dist:
#   Velstrand-<version>.zip          for players: SFSE/Plugins/... as mod managers install it
#   Velstrand-<version>-symbols.zip  the PDB of exactly that DLL
#   SHA256SUMS
# Entries come in a fixed order with the commit's time and fixed permissions, so
# two builds of one commit give the same bytes.
# Usage: package.sh [BUILD_DIR]
set -euo pipefail
# Tools print their tables and messages untranslated; grep, sort and tr compare bytes.
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
dist="$build/dist"
stage="$dist/stage"
rm -rf "$dist"
mkdir -p "$stage/SFSE/Plugins/Velstrand"

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 315532800)
fi
export SOURCE_DATE_EPOCH

cp "$build/bin/Velstrand.dll" "$stage/SFSE/Plugins/Velstrand.dll"
cp "$build/bin/Velstrand.pdb" "$stage/Velstrand.pdb"
# Plain text for Notepad (at most 100 columns, CR LF): the guide, the changelog,
# Velstrand's licence, and the notices of the code linked into the DLL, found in its PDB.
docs="$stage/SFSE/Plugins/Velstrand"
python3 "$root/scripts/guide-to-text.py" "$root/docs/player-guide.md" "$docs/README.txt"
python3 "$root/scripts/guide-to-text.py" "$root/CHANGELOG.md" "$docs/CHANGELOG.txt"
sed 's/$/\r/' "$root/LICENSE" >"$docs/LICENSE.txt"
python3 "$root/scripts/third-party-notices.py" "$build/bin/Velstrand.pdb" "$docs/THIRD-PARTY-NOTICES.txt" >/dev/null

player_archive="Velstrand-$version.zip"
symbols_archive="Velstrand-$version-symbols.zip"
player_entries=(SFSE/Plugins/Velstrand.dll SFSE/Plugins/Velstrand/README.txt SFSE/Plugins/Velstrand/CHANGELOG.txt
  SFSE/Plugins/Velstrand/LICENSE.txt SFSE/Plugins/Velstrand/THIRD-PARTY-NOTICES.txt)
python3 "$root/scripts/make-zip.py" "$dist/$player_archive" "$stage" "${player_entries[@]}"
python3 "$root/scripts/make-zip.py" "$dist/$symbols_archive" "$stage" Velstrand.pdb
# The player archive holds exactly these entries, and its DLL is the tested one.
python3 - "$dist/$player_archive" "$build/bin/Velstrand.dll" "${player_entries[@]}" <<'CHECK'
import sys, zipfile
archive, tested, *expected = sys.argv[1:]
with zipfile.ZipFile(archive) as z:
    names = z.namelist()
    if names != expected:
        sys.exit(f"{archive}: holds {names}, not {expected}")
    if z.read(expected[0]) != open(tested, "rb").read():
        sys.exit(f"{archive}: its DLL is not the tested {tested}")
CHECK
(cd "$dist" && sha256sum "$player_archive" "$symbols_archive" >SHA256SUMS)
rm -rf "$stage"

echo "release in $dist:"
(cd "$dist" && ls -l "$player_archive" "$symbols_archive" SHA256SUMS && cat SHA256SUMS)
