#!/usr/bin/env python3
"""Writes THIRD-PARTY-NOTICES.txt for the plug-in's DLL from what its link
really used: the PDB's module list names the static libraries and objects
linked in, its file list the headers compiled in (so header-only libraries
show too). Each component gets one section, with the version of the Debian
package that provided it and the licence text it requires, taken from that
package's copyright file. A library or header that belongs to no known
component, or to Velstrand itself, stops the script: nothing ships unlisted.

Usage: third-party-notices.py PDB OUTPUT"""
import os
import re
import subprocess
import sys
import textwrap

MINGW = "/usr/x86_64-w64-mingw32/"
GCC = "/usr/lib/gcc/x86_64-w64-mingw32/12-posix/"
OWN = "/velstrand/"
# The dependencies' headers, as the build stages them from the Debian packages.
STAGED = OWN + "build/deps/"
TOOL_ENV = dict(os.environ, LC_ALL="C")

# What each component is made of, as paths in the PDB, and where its licence is.
COMPONENTS = [
    {
        "name": "The GCC runtime libraries: libstdc++ and libgcc",
        "package": "g++-mingw-w64-x86-64-posix",
        "paths": [GCC, MINGW + "lib/crtbegin.o", MINGW + "lib/crtend.o"],
        "intro": "libstdc++ and libgcc are licensed under the GNU General Public License, version 3, with the "
                 "GCC Runtime Library Exception, version 3.1, which lets programs compiled with GCC carry "
                 "them under terms of their own. The GPL's text: https://www.gnu.org/licenses/gpl-3.0.html. "
                 "The exception:",
        "license": ("gcc-mingw-w64-base", "block", "GCC RUNTIME LIBRARY EXCEPTION",
                    "requirements of the license of GCC."),
    },
    {
        "name": "The MinGW-w64 runtime",
        "package": "mingw-w64-x86-64-dev",
        "paths": [MINGW + "lib/lib", MINGW + "lib/dllcrt2.o", MINGW + "include/"],
        "exclude": [MINGW + "lib/libpthread.a", MINGW + "include/pthread"],
        "intro": "Copyright (c) 2009-2016 the mingw-w64 project. Its runtime is licensed under the Zope Public "
                 "License 2.1; its number conversions (gdtoa) carry Lucent Technologies' notice:",
        "license": ("mingw-w64-common", "dep5", "ZPL-2.1", "Lucent"),
    },
    {
        "name": "winpthreads",
        "package": "mingw-w64-x86-64-dev",
        "paths": [MINGW + "lib/libpthread.a", MINGW + "include/pthread"],
        "intro": "Copyright (c) 2011-2016 the mingw-w64 project. Licensed under the MIT licence:",
        "license": ("mingw-w64-common", "dep5", "expat"),
    },
    {
        "name": "fmt",
        "package": "libfmt-dev",
        "paths": [STAGED + "fmt/"],
        "intro": "Copyright (c) 2012 - present, Victor Zverovich and {fmt} contributors.",
        "license": ("libfmt-dev", "dep5", "Expat with embedded exception"),
    },
    {
        "name": "spdlog",
        "package": "libspdlog-dev",
        "paths": [STAGED + "spdlog/"],
        "intro": "Copyright (c) 2016 Gabi Melman.",
        "license": ("libspdlog-dev", "dep5", "Expat"),
    },
    {
        "name": "Xbyak",
        "package": "libxbyak-dev",
        "paths": [STAGED + "xbyak/"],
        "intro": "Copyright (c) 2007 MITSUNARI Shigeo.",
        "license": ("libxbyak-dev", "dep5", "BSD-3-Clause"),
    },
]


def fail(message):
    sys.exit(f"third-party-notices: {message}")


def linked_paths(pdb):
    """Every object, library and source file the PDB names."""
    def dump(what):
        return subprocess.run(["llvm-pdbutil-19", "dump", what, pdb], capture_output=True, text=True,
                              env=TOOL_ENV, check=True).stdout
    paths = set(re.findall(r"Obj: `([^`]+)`", dump("--modules")))
    paths |= set(re.findall(r"^- \([^)]*\) (/.*)$", dump("--files"), re.M))
    return paths


def component_of(path):
    for component in COMPONENTS:
        if any(path.startswith(p) for p in component["paths"]) and not any(
                path.startswith(p) for p in component.get("exclude", [])):
            return component
    return None


def dep5_license(package, name):
    """The text of the licence `name` in a machine-readable Debian copyright file."""
    text = open(f"/usr/share/doc/{package}/copyright", encoding="utf-8").read()
    for paragraph in text.split("\n\n"):
        lines = paragraph.split("\n")
        for i, line in enumerate(lines):
            field = re.match(r"^License:\s+(.*)$", line)
            if field and field.group(1).strip() == name:
                body = []
                for follow in lines[i + 1:]:
                    if not follow.startswith(" "):
                        break
                    body.append("" if follow.strip() == "." else follow[1:].rstrip())
                if body:
                    return "\n".join(textwrap.dedent("\n".join(body)).split("\n"))
    fail(f"no text for the licence {name!r} in {package}'s copyright file")


def block_license(package, first, last):
    text = open(f"/usr/share/doc/{package}/copyright", encoding="utf-8").read()
    start = text.find(first)
    end = text.find(last, start)
    if start < 0 or end < 0:
        fail(f"no {first!r} in {package}'s copyright file")
    return text[start:end + len(last)]


def license_text(component):
    package, kind, *names = component["license"]
    if kind == "block":
        return block_license(package, *names)
    return "\n\n".join(dep5_license(package, name) for name in names)


def version(package):
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True,
                          env=TOOL_ENV, check=True).stdout


def main():
    pdb, output = sys.argv[1:3]
    used = []
    for path in sorted(linked_paths(pdb)):
        if path.startswith(OWN) and not path.startswith(STAGED):
            continue
        component = component_of(path)
        if component is None:
            fail(f"{path} is linked into the DLL but belongs to no component this file lists")
        if component not in used:
            used.append(component)
    sections = [textwrap.fill("Velstrand.dll contains code from these components besides Velstrand's own "
                              "(whose licence is LICENSE.txt). Each is listed once, with the version that was "
                              "built in and the licence it requires.", 100)]
    for component in sorted(used, key=COMPONENTS.index):
        title = component["name"]
        origin = f"Version {version(component['package'])}, from the Debian package {component['package']}."
        body = textwrap.fill(component["intro"], 100) + "\n\n" + license_text(component).strip()
        sections.append(f"{title}\n{'=' * len(title)}\n\n{origin}\n\n{body}")
    text = "\n\n\n".join(sections) + "\n"
    if "/usr/share" in text or "/home/" in text:
        fail("a notice names a folder of the build machine")
    wide = [line for line in text.split("\n") if len(line) > 100]
    if wide:
        fail(f"a line wider than 100 columns: {wide[0]!r}")
    with open(output, "w", encoding="utf-8", newline="") as file:
        file.write(text.replace("\n", "\r\n"))
    print(f"{output}: {', '.join(c['name'] for c in used)}")


main()
