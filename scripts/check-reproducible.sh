#!/usr/bin/env bash
# Clones the committed state twice, into a folder under one named "src" and into
# one whose path has a space, runs `make package` in each (which runs every test
# first), and compares the two releases byte for byte.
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
second="$work/another checkout/velstrand"

commit=$(git -C "$root" rev-parse HEAD)
for checkout in "$first" "$second"; do
  rm -rf "$checkout"
  mkdir -p "$(dirname "$checkout")"
  git clone --quiet "$root" "$checkout"
  git -C "$checkout" checkout --quiet --detach "$commit"
done
echo "commit $commit"

for checkout in "$first" "$second"; do
  echo "== make package in $checkout"
  start=$(date +%s)
  make -C "$checkout" package >"$checkout.log" 2>&1 || { tail -n 40 "$checkout.log"; exit 1; }
  echo "   $(( $(date +%s) - start )) s; $(grep -E 'tests passed|tests failed' "$checkout.log" | tail -n 1)"
  sleep 1  # the second build starts at another second
done

status=0
for file in bin/Velstrand.dll bin/Velstrand.pdb dist/Velstrand-*.zip dist/SHA256SUMS; do
  for a in "$first"/build/$file; do
    b="$second/build/${a#"$first/build/"}"
    if cmp -s "$a" "$b"; then
      echo "same bytes: ${a#"$first/"}"
    else
      echo "DIFFERENT: ${a#"$first/"}"
      status=1
    fi
  done
done
[ $status -eq 0 ] && { echo "reproducible:"; cat "$first/build/dist/SHA256SUMS"; }
exit $status
