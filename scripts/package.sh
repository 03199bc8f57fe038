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
# Windows text: CR LF line ends.
sed 's/$/\r/' "$root/docs/player-guide.md" >"$stage/SFSE/Plugins/Velstrand/README.txt"

# Velstrand's own licence, then those of the code linked into the DLL, from the
# Debian packages that provided it.
{
  printf 'Velstrand\n=========\n\n'
  cat "$root/LICENSE"
  while read -r package what; do
    printf '\n\n%s (Debian package %s)\n' "$what" "$package"
    printf '%*s\n\n' "$(( ${#what} + ${#package} + 18 ))" '' | tr ' ' '='
    cat "/usr/share/doc/$package/copyright"
  done <<'PACKAGES'
gcc-mingw-w64-base The GCC runtime and C++ standard library (libgcc, libstdc++)
mingw-w64-x86-64-dev The MinGW-w64 runtime and winpthreads
libspdlog-dev spdlog
libfmt-dev fmt
libxbyak-dev Xbyak
PACKAGES
} | sed 's/$/\r/' >"$stage/SFSE/Plugins/Velstrand/LICENSES.txt"

player_archive="Velstrand-$version.zip"
symbols_archive="Velstrand-$version-symbols.zip"
python3 "$root/scripts/make-zip.py" "$dist/$player_archive" "$stage" \
  SFSE/Plugins/Velstrand.dll SFSE/Plugins/Velstrand/README.txt SFSE/Plugins/Velstrand/LICENSES.txt
python3 "$root/scripts/make-zip.py" "$dist/$symbols_archive" "$stage" Velstrand.pdb
# The player archive holds exactly these entries, and its DLL is the tested one.
python3 - "$dist/$player_archive" "$build/bin/Velstrand.dll" <<'CHECK'
import sys, zipfile
archive, tested = sys.argv[1:3]
expected = ["SFSE/Plugins/Velstrand.dll", "SFSE/Plugins/Velstrand/README.txt", "SFSE/Plugins/Velstrand/LICENSES.txt"]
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
