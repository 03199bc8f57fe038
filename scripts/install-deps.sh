#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and fetches the
# Zydis decoder's source tarball into a cache outside any checkout. Quick when
# all is present.
set -euo pipefail
# Tools print their tables and messages untranslated; grep, sort and tr compare bytes.
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  clang-19 lld-19              # the compiler and linker, writing PDB files
  g++-mingw-w64-x86-64-posix   # the MinGW-w64 runtime and C++ library (POSIX threads) they build on
  binutils-mingw-w64-x86-64    # windres, objdump for PE files
  wine64                       # runs the Windows test executables
  libspdlog-dev libfmt-dev     # the log (header-only use)
  libxbyak-dev                 # run-time code generation
  libzycore-dev                # Zycore's headers, all that the Zydis decoder needs of it
  debian-archive-keyring       # checks the Zydis source package's index
  googletest                   # test framework sources
  libclang-rt-19-dev           # sanitizer and fuzzer runtimes for the native build
  llvm-19                      # llvm-pdbutil and llvm-symbolizer: the PDB checked against its DLL
  cmake ninja-build make
  python3                      # the player guide's check and the release archives
  locales                      # locale sources: tests under other active code pages
)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Zydis comes from Debian's source package: its upstream tarball, checked
# against deps/zydis.sha256, and the .dsc, which names the package's version.
# The cache lies outside the checkout, so fresh clones need no second download.
cache=${XDG_CACHE_HOME:-$HOME/.cache}/velstrand
read -r zydis_sha256 zydis_tarball <"$root/deps/zydis.sha256"
zydis_cached() {
  [ -f "$cache/$zydis_tarball" ] && compgen -G "$cache/zydis_*.dsc" >/dev/null &&
    [ "$(sha256sum "$cache/$zydis_tarball" | cut -d' ' -f1)" = "$zydis_sha256" ]
}
zydis_cached && exit 0

echo "Fetching the Debian source package zydis into $cache"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A source list, lists and cache of its own, so the machine's apt state stays as it is.
mkdir -p "$work/sources" "$work/lists/partial" "$work/cache" "$work/download"
# Run as root, apt downloads as its user _apt, which must reach these folders.
chmod 755 "$work"
[ "$(id -u)" -ne 0 ] || chown _apt "$work/download" 2>/dev/null || true
cat >"$work/sources/debian-src.sources" <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
apt_options=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/sources"
             -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache")
apt-get "${apt_options[@]}" update -qq
(cd "$work/download" && apt-get "${apt_options[@]}" source --download-only -qq zydis)

fetched=$(sha256sum "$work/download/$zydis_tarball" 2>/dev/null | cut -d' ' -f1 || true)
if [ "$fetched" != "$zydis_sha256" ]; then
  echo "install-deps: $zydis_tarball from the source package zydis has SHA-256 '${fetched:-(no file)}'," \
       "not $zydis_sha256 as deps/zydis.sha256 says; nothing was cached" >&2
  exit 1
fi
dsc=$(cd "$work/download" && ls zydis_*.dsc)
if ! grep -q "^ $zydis_sha256 [0-9]* $zydis_tarball\$" "$work/download/$dsc"; then
  echo "install-deps: $dsc does not list $zydis_tarball with that SHA-256; nothing was cached" >&2
  exit 1
fi
mkdir -p "$cache"
rm -f "$cache"/zydis_*.dsc
# Each file comes in whole or not at all, even when two installs run at once.
for file in "$zydis_tarball" "$dsc"; do
  cp "$work/download/$file" "$cache/.$file.part.$$"
  mv "$cache/.$file.part.$$" "$cache/$file"
done
echo "Cached $cache/$zydis_tarball and $dsc"
