#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Quick when all is present.
set -euo pipefail
# Tools print their tables and messages untranslated; grep, sort and tr compare bytes.
export LC_ALL=C

packages=(
  clang-19 lld-19              # the compiler and linker, writing PDB files
  g++-mingw-w64-x86-64-posix   # the MinGW-w64 runtime and C++ library (POSIX threads) they build on
  binutils-mingw-w64-x86-64    # windres, objdump for PE files
  wine64                       # runs the Windows test executables
  libspdlog-dev libfmt-dev     # the log (header-only use)
  libxbyak-dev                 # run-time code generation
  googletest                   # test framework sources
  libclang-rt-19-dev           # sanitizer and fuzzer runtimes for the native build
  llvm-19                      # llvm-pdbutil and llvm-symbolizer: the PDB checked against its DLL
  cmake ninja-build make
  python3                      # the player guide's check and the release archives
  locales                      # locale sources: tests under other active code pages
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
