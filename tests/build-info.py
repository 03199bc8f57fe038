#!/usr/bin/env python3
"""Checks that the DLL's version resource names the build of the checkout it was
built from: BuildDate is the date (UTC) of HEAD's commit and SourceCommit a short
form of its hash; outside a git checkout both say "unknown".

Usage: build-info.py DLL CHECKOUT"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pe_image import PeImage  # noqa: E402


def git(checkout, *arguments):
    environment = dict(os.environ, TZ="UTC", LC_ALL="C")
    result = subprocess.run(["git", "-C", checkout, *arguments], capture_output=True, text=True, env=environment)
    return result.stdout.strip() if result.returncode == 0 else None


def main():
    dll, checkout = sys.argv[1:3]
    strings = PeImage(dll).version_strings()
    date, commit = strings.get("BuildDate"), strings.get("SourceCommit")
    top = git(checkout, "rev-parse", "--show-toplevel")
    if top is None or os.path.realpath(top) != os.path.realpath(checkout):
        expected_date, full_hash = "unknown", None
    else:
        expected_date = git(checkout, "log", "-1", "--format=%cd", "--date=format-local:%Y-%m-%d")
        full_hash = git(checkout, "rev-parse", "HEAD")
    if date != expected_date:
        sys.exit(f"{dll}: BuildDate is {date!r}, HEAD's commit date is {expected_date!r}")
    if full_hash is None:
        if commit != "unknown":
            sys.exit(f"{dll}: SourceCommit is {commit!r} outside a git checkout")
    elif not (commit and re.fullmatch(r"[0-9a-f]{7,}", commit) and full_hash.startswith(commit)):
        sys.exit(f"{dll}: SourceCommit is {commit!r}, HEAD is {full_hash}")
    print(f"the DLL names its build: {date}, commit {commit}")


main()
