#!/usr/bin/env python3
"""Writes the changelog a release ships, and prints the release's build name.

The build is the one the tested DLL names in its version resource, as its log
line does: the version, the date (UTC) of the commit it was built from and that
commit's short hash. It must be the checkout's HEAD, so that the changelog
beside the DLL is the one it was built with. The entries written since the last
release heading (the [Unreleased] section) go under a heading of their own that
names this build, "## [4.1.0.0] - 2026-12-31 (commit abc1234)": the shipped
changelog never says "Unreleased" and always names exactly its build. Without
such entries the heading says that nothing changed for players, unless the
newest release heading is of this version and date: that one gets the commit.

Prints the build name the archives carry: 4.1.0.0-2026-12-31-abc1234.

Usage: release-changelog.py DLL CHECKOUT CHANGELOG OUT"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from pe_image import PeImage  # noqa: E402

UNRELEASED = re.compile(r"^## \[Unreleased\][^\n]*\n", re.M)
RELEASE = re.compile(r"^## \[", re.M)


def git(checkout, *arguments):
    environment = dict(os.environ, TZ="UTC", LC_ALL="C")
    result = subprocess.run(["git", "-C", checkout, *arguments], capture_output=True, text=True, env=environment)
    return result.stdout.strip() if result.returncode == 0 else None


def build_of(dll, checkout):
    image = PeImage(dll)
    version = ".".join(str(part) for part in image.product_version())
    strings = image.version_strings()
    date, commit = strings.get("BuildDate"), strings.get("SourceCommit")
    if not date or not commit or "unknown" in (date, commit):
        sys.exit(f"{dll} names no build (date {date!r}, commit {commit!r}): a release is built in a git checkout")
    head = git(checkout, "rev-parse", "HEAD")
    if head is None or not head.startswith(commit):
        sys.exit(f"{dll} was built from commit {commit}, but {checkout} is at {head}: build it again")
    head_date = git(checkout, "log", "-1", "--format=%cd", "--date=format-local:%Y-%m-%d")
    if date != head_date:
        sys.exit(f"{dll} says it was built on {date}, HEAD's commit date is {head_date}: build it again")
    return version, date, commit


def shipped(changelog, version, date, commit):
    heading = f"## [{version}] - {date} (commit {commit})\n"
    unreleased = UNRELEASED.search(changelog)
    if unreleased:
        rest = changelog[unreleased.end():]
        following = RELEASE.search(rest)
        entries = rest[:following.start()] if following else rest
        if not entries.strip():
            heading += "\nNo change for players since the release below.\n\n"
        return changelog[:unreleased.start()] + heading + rest
    # A build of the commit that wrote the release heading itself: the heading gets the commit.
    release = re.compile(r"^## \[" + re.escape(version) + r"\] - " + re.escape(date) + r"[ \t]*\n", re.M)
    first = RELEASE.search(changelog)
    if first and release.match(changelog, first.start()):
        return changelog[:first.start()] + heading + changelog[release.match(changelog, first.start()).end():]
    at = first.start() if first else len(changelog)
    return changelog[:at] + heading + "\nNo change for players since the release below.\n\n" + changelog[at:]


def main():
    dll, checkout, source, target = sys.argv[1:5]
    version, date, commit = build_of(dll, checkout)
    with open(source, encoding="utf-8") as file:
        text = shipped(file.read(), version, date, commit)
    with open(target, "w", encoding="utf-8", newline="\n") as file:
        file.write(text)
    print(f"{version}-{date}-{commit}")


main()
