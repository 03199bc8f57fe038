#!/usr/bin/env bash
# Builds the release from a tested build tree, into BUILD_DIR/dist:
#   Velstrand-<build>.zip          for players: SFSE/Plugins/... as mod managers install it
#   Velstrand-<build>-symbols.zip  the PDB of exactly that DLL
#   SHA256SUMS
# <build> names the build as the DLL's version resource and its log line do:
# version, commit date (UTC) and short commit, such as 4.1.0.0-2026-12-31-abc1234;
# several builds carry one version. The shipped CHANGELOG.txt's first heading
# names the same build (scripts/release-changelog.py).
# Entries come in a fixed order with the commit's time and fixed permissions, so
# two builds of one commit give the same bytes.
# Usage: package.sh [BUILD_DIR]
set -euo pipefail
# Tools print their tables and messages untranslated; grep, sort and tr compare bytes.
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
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
build_name=$(python3 "$root/scripts/release-changelog.py" "$build/bin/Velstrand.dll" "$root" "$root/CHANGELOG.md" \
  "$stage/CHANGELOG.md")
python3 "$root/scripts/guide-to-text.py" "$stage/CHANGELOG.md" "$docs/CHANGELOG.txt"
sed 's/$/\r/' "$root/LICENSE" >"$docs/LICENSE.txt"
python3 "$root/scripts/third-party-notices.py" "$build/bin/Velstrand.pdb" "$docs/THIRD-PARTY-NOTICES.txt" >/dev/null

player_archive="Velstrand-$build_name.zip"
symbols_archive="Velstrand-$build_name-symbols.zip"
player_entries=(SFSE/Plugins/Velstrand.dll SFSE/Plugins/Velstrand/README.txt SFSE/Plugins/Velstrand/CHANGELOG.txt
  SFSE/Plugins/Velstrand/LICENSE.txt SFSE/Plugins/Velstrand/THIRD-PARTY-NOTICES.txt)
python3 "$root/scripts/make-zip.py" "$dist/$player_archive" "$stage" "${player_entries[@]}"
python3 "$root/scripts/make-zip.py" "$dist/$symbols_archive" "$stage" Velstrand.pdb
# The player archive holds exactly these entries, its DLL is the tested one, and
# its changelog's first heading names the build the archive's name does.
python3 - "$dist/$player_archive" "$build_name" "$build/bin/Velstrand.dll" "${player_entries[@]}" <<'CHECK'
import re, sys, zipfile
archive, build_name, tested, *expected = sys.argv[1:]
with zipfile.ZipFile(archive) as z:
    names = z.namelist()
    if names != expected:
        sys.exit(f"{archive}: holds {names}, not {expected}")
    if z.read(expected[0]) != open(tested, "rb").read():
        sys.exit(f"{archive}: its DLL is not the tested {tested}")
    changelog = z.read("SFSE/Plugins/Velstrand/CHANGELOG.txt").decode("utf-8").split("\r\n")
# A second-level heading is a line underlined with dashes (scripts/guide-to-text.py).
headings = [line for line, under in zip(changelog, changelog[1:]) if line and under == "-" * len(line)]
first = re.fullmatch(r"\[(.+)\] - (\S+) \(commit (\w+)\)", headings[0] if headings else "")
if not first or "-".join(first.groups()) != build_name:
    sys.exit(f"{archive}: its CHANGELOG.txt's first heading {headings[:1]} does not name the build {build_name}")
if any("Unreleased" in line for line in headings):
    sys.exit(f"{archive}: its CHANGELOG.txt still has an Unreleased heading")
CHECK
(cd "$dist" && sha256sum "$player_archive" "$symbols_archive" >SHA256SUMS)
rm -rf "$stage"

echo "release in $dist:"
(cd "$dist" && ls -l "$player_archive" "$symbols_archive" SHA256SUMS && cat SHA256SUMS)
