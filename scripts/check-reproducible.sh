#!/usr/bin/env bash
# Clones the committed state twice, into a folder under one named "src" and into
# one whose path has a space, a letter beyond ASCII, Cyrillic and Japanese, runs `make package` in each (which runs every test
# first), the second into a build folder of another name (BUILD_DIR=out), and
# compares the two releases byte for byte.
# Usage: check-reproducible.sh [WORK_DIR]
set -euo pipefail
# Tools print their tables and messages untranslated; grep, sort and tr compare bytes.
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ge 1 ]; then
  work=$1
else
  work=$(mktemp -d /tmp/velstrand-reproducible.XXXXXX)
  trap 'rm -rf "$work"' EXIT  # a folder of its own making goes when it ends
fi
first="$work/src/velstrand"
second="$work/my projects/Velstränd Кир 日本/velstrand"
first_build=build
second_build=out

commit=$(git -C "$root" rev-parse HEAD)
for checkout in "$first" "$second"; do
  rm -rf "$checkout"
  mkdir -p "$(dirname "$checkout")"
  git clone --quiet "$root" "$checkout"
  git -C "$checkout" checkout --quiet --detach "$commit"
done
echo "commit $commit"

checkouts=("$first" "$second")
build_dirs=("$first_build" "$second_build")
for i in 0 1; do
  checkout=${checkouts[$i]} build_dir=${build_dirs[$i]}
  echo "== make package BUILD_DIR=$build_dir in $checkout"
  start=$(date +%s)
  make -C "$checkout" package BUILD_DIR="$build_dir" >"$checkout.log" 2>&1 || { tail -n 40 "$checkout.log"; exit 1; }
  echo "   $(( $(date +%s) - start )) s; $(grep -E 'tests passed|tests failed' "$checkout.log" | tail -n 1)"
  sleep 1  # the second build starts at another second
done

status=0
found=0
for file in bin/Velstrand.dll bin/Velstrand.pdb dist/Velstrand-*.zip dist/SHA256SUMS; do
  for a in "$first/$first_build"/$file; do
    b="$second/$second_build/${a#"$first/$first_build/"}"
    found=$((found + 1))
    if [ -f "$a" ] && cmp -s "$a" "$b"; then
      echo "same bytes: ${a#"$first/$first_build/"}"
    else
      echo "DIFFERENT: ${a#"$first/$first_build/"}"
      status=1
    fi
  done
done
# The DLL, its PDB, the player and the symbols archive, and the sums.
if [ $found -ne 5 ]; then
  echo "compared $found files, not the 5 of a release"
  status=1
fi
[ $status -eq 0 ] && { echo "reproducible:"; cat "$first/$first_build/dist/SHA256SUMS"; }
exit $status
