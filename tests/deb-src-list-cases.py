#!/usr/bin/env python3
"""Cases of scripts/deb-src-list.py on apt folders of its own, in the one-line
form (sources.list, *.list) and in deb822 (*.sources): each source stanza it
writes keeps the URIs, suites, components, keyring and trust of the machine's
binary entry, and apt reads the written list as pointing at the same archives
as the machine's own.

Usage: deb-src-list-cases.py DEB_SRC_LIST_PY"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

KEY = (" -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mQINBGAAAAAB\n"
       " -----END PGP PUBLIC KEY BLOCK-----")
CASES = {
    "one-line": ({"sources.list": (
        "deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://m.test/debian bookworm main contrib\n"
        "deb http://m.test/debian-security bookworm-security main # a comment\n"
        "# deb http://off.test/debian bookworm main\n"),
        "sources.list.d/local.list": "deb [ trusted=yes ] http://local.test/repo ./\n"}, [
        {"URIs": "http://m.test/debian", "Suites": "bookworm", "Components": "main contrib",
         "Signed-By": "/usr/share/keyrings/debian-archive-keyring.gpg"},
        {"URIs": "http://m.test/debian-security", "Suites": "bookworm-security", "Components": "main"},
        {"URIs": "http://local.test/repo", "Suites": "./", "Trusted": "yes"},
    ]),
    "deb822": ({"sources.list.d/debian.sources": (
        "Types: deb\n# a comment\nURIs: http://m.test/debian\nSuites: bookworm bookworm-updates\n"
        "Components: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n"
        "Types: deb deb-src\nURIs: http://both.test/debian\nSuites: bookworm\nComponents: main\n\n"
        "Types: deb\nURIs: http://off.test/debian\nSuites: bookworm\nComponents: main\nEnabled: no\n"),
        "sources.list.d/other.sources": (
        # Field names in any case, a keyring given in the file, a flat repository.
        "types: deb\nuris: http://lower.test/debian\nsuites: bookworm\ncomponents: main\n\n"
        f"Types: deb\nURIs: http://key.test/debian\nSuites: bookworm\nComponents: main\nSigned-By:\n{KEY}\n\n"
        "Types: deb\nURIs: http://flat.test/\nSuites: ./\nTrusted: yes\n")}, [
        {"URIs": "http://m.test/debian", "Suites": "bookworm bookworm-updates", "Components": "main",
         "Signed-By": "/usr/share/keyrings/debian-archive-keyring.gpg"},
        {"URIs": "http://both.test/debian", "Suites": "bookworm", "Components": "main"},
        {"URIs": "http://lower.test/debian", "Suites": "bookworm", "Components": "main"},
        {"URIs": "http://key.test/debian", "Suites": "bookworm", "Components": "main", "Signed-By": "\n" + KEY},
        {"URIs": "http://flat.test/", "Suites": "./", "Trusted": "yes"},
    ]),
}


def stanzas(text):
    out = []
    for block in re.split(r"\n\s*\n", text.strip("\n")):
        fields, key = {}, None
        for line in block.splitlines():
            if line[:1].isspace():
                fields[key] += "\n" + line
                continue
            key, _, value = line.partition(":")
            fields[key] = value.strip()
        out.append(fields)
    return out


def release_uris(etc, work):
    """The InRelease files apt would fetch for the lists of ETC, in order, or None without apt."""
    if not shutil.which("apt-get"):
        return None
    lists = os.path.join(work, "lists")
    shutil.rmtree(lists, ignore_errors=True)
    os.makedirs(os.path.join(lists, "partial"))
    os.makedirs(os.path.join(work, "cache"), exist_ok=True)
    run = subprocess.run(["apt-get", "-o", f"Dir::Etc::SourceList={os.path.join(etc, 'sources.list')}",
                          "-o", f"Dir::Etc::SourceParts={os.path.join(etc, 'sources.list.d')}",
                          "-o", f"Dir::State::Lists={lists}", "-o", f"Dir::Cache={os.path.join(work, 'cache')}",
                          "--print-uris", "update"], capture_output=True, text=True,
                         env=dict(os.environ, LC_ALL="C"))
    if run.returncode != 0:
        return f"apt-get failed: {run.stderr.strip()}"
    return sorted(re.findall(r"^'(\S+/InRelease)'", run.stdout, re.M))


failures = []
for name, (files, expected) in CASES.items():
    with tempfile.TemporaryDirectory() as root:
        etc = os.path.join(root, "etc")
        os.makedirs(os.path.join(etc, "sources.list.d"))
        for rel, text in files.items():
            with open(os.path.join(etc, rel), "w") as f:
                f.write(text)
        out = os.path.join(root, "machine-src.sources")
        run = subprocess.run([sys.executable, sys.argv[1], out, etc], capture_output=True, text=True)
        if run.returncode != 0:
            failures.append(f"{name}: the script failed: {run.stderr.strip()}")
            continue
        with open(out) as f:
            got = stanzas(f.read())
        want = [dict({"Types": "deb-src"}, **e) for e in expected]
        if got != want:
            failures.append(f"{name}: wrote\n  {got}\nnot\n  {want}")
        # apt, reading the written list alone, goes to the archives the machine's lists name.
        derived = os.path.join(root, "derived")
        os.makedirs(os.path.join(derived, "sources.list.d"))
        shutil.copy(out, os.path.join(derived, "sources.list.d", "machine-src.sources"))
        machine = release_uris(etc, os.path.join(root, "apt-machine"))
        written = release_uris(derived, os.path.join(root, "apt-derived"))
        if machine is not None and machine != written:
            failures.append(f"{name}: apt reads the written list as {written}, the machine's as {machine}")

with tempfile.TemporaryDirectory() as root:
    os.makedirs(os.path.join(root, "sources.list.d"))
    with open(os.path.join(root, "sources.list"), "w") as f:
        f.write("deb-src http://src.test/debian bookworm main\n")
    run = subprocess.run([sys.executable, sys.argv[1], os.path.join(root, "out"), root],
                         capture_output=True, text=True)
    if run.returncode == 0 or "no deb entry" not in run.stderr:
        failures.append(f"no deb entry: exit {run.returncode}, {run.stderr.strip()!r}")

for failure in failures:
    print("FAIL", failure)
sys.exit(1 if failures else 0)
