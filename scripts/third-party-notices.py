#!/usr/bin/env python3
"""Writes THIRD-PARTY-NOTICES.txt for the plug-in's DLL from what its link
really used: the PDB's module list names the static libraries and objects
linked in, its file list the headers compiled in (so header-only libraries
show too). Each component gets one section, with the version of the Debian
package that provided it, its copyright lines and the licence texts it
requires, taken from that package's copyright file. Every library, object and
header must be one that a component below lists by name, or Velstrand's own:
anything else stops the script, so nothing ships unlisted or under the wrong
licence. Zydis is built from the source tarball that scripts/install-deps.sh
caches: its licence comes from there, its version from the source package's
.dsc beside it.

Usage: third-party-notices.py PDB OUTPUT"""
import glob
import hashlib
import os
import re
import subprocess
import sys
import tarfile
import textwrap

MINGW = "/usr/x86_64-w64-mingw32/"
GCC = "/usr/lib/gcc/x86_64-w64-mingw32/12-posix/"
OWN = "/velstrand/"
TOOL_ENV = dict(os.environ, LC_ALL="C")
WIDTH = 100
# Where scripts/install-deps.sh caches source tarballs, and where each one's SHA-256 is pinned.
CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "velstrand")
PINS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "deps")

WINPTHREADS_HEADERS = ["pthread.h", "pthread_compat.h", "pthread_signal.h", "pthread_time.h", "pthread_unistd.h",
                       "sched.h", "semaphore.h"]

# Each component: the libraries and objects it is made of, the header folders
# and headers it provides, and where its copyright lines and licences are.
COMPONENTS = [
    {
        "name": "The GCC runtime libraries: libstdc++ and libgcc",
        "package": "g++-mingw-w64-x86-64-posix",
        "libraries": [GCC + "libstdc++.a", GCC + "libgcc.a", GCC + "libgcc_eh.a", MINGW + "lib/crtbegin.o",
                      MINGW + "lib/crtend.o"],
        "headers": [GCC + "include/"],
        "intro": "libstdc++ and libgcc are licensed under the GNU General Public License, version 3, with the "
                 "GCC Runtime Library Exception, version 3.1, which lets programs compiled with GCC carry them "
                 "under terms of their own. The GPL's text: https://www.gnu.org/licenses/gpl-3.0.html.",
        "texts": [("The GCC Runtime Library Exception", "block", "gcc-mingw-w64-base",
                   "GCC RUNTIME LIBRARY EXCEPTION", "requirements of the license of GCC."),
                  ("Notices in libstdc++'s headers", "header-notices", GCC + "include/c++/bits/stl_algobase.h")],
    },
    {
        "name": "The MinGW-w64 runtime",
        "package": "mingw-w64-x86-64-dev",
        "libraries": [MINGW + "lib/" + name for name in (
            "dllcrt2.o", "libmingw32.a", "libmingwex.a", "libmsvcrt.a", "libkernel32.a", "libuser32.a",
            "libshell32.a", "libole32.a", "libuuid.a", "libversion.a", "libadvapi32.a")],
        "headers": [MINGW + "include/"],
        "except_headers": [MINGW + "include/" + name for name in WINPTHREADS_HEADERS],
        "intro": "The runtime is licensed under the Zope Public License 2.1; its number conversions (gdtoa) "
                 "and one of its string-to-number functions carry notices of their own.",
        "texts": [("The runtime", "dep5", "mingw-w64-common", "ZPL-2.1"),
                  ("Its number conversions (gdtoa)", "dep5", "mingw-w64-common", "Lucent"),
                  ("Its strtodnrp", "dep5", "mingw-w64-common", "David-Gay")],
    },
    {
        "name": "winpthreads",
        "package": "mingw-w64-x86-64-dev",
        "libraries": [MINGW + "lib/libpthread.a", MINGW + "lib/libwinpthread.a"],
        "headers": [MINGW + "include/" + name for name in WINPTHREADS_HEADERS],
        "texts": [("winpthreads", "dep5", "mingw-w64-common", "expat", "mingw-w64-libraries/winpthreads/*")],
    },
    {
        "name": "fmt",
        "package": "libfmt-dev",
        "staged": "fmt",
        "texts": [("fmt", "dep5", "libfmt-dev", "Expat with embedded exception", "*")],
    },
    {
        "name": "spdlog",
        "package": "libspdlog-dev",
        "staged": "spdlog",
        "texts": [("spdlog", "dep5", "libspdlog-dev", "Expat", "*")],
    },
    {
        "name": "Xbyak",
        "package": "libxbyak-dev",
        "staged": "xbyak",
        "texts": [("Xbyak", "dep5", "libxbyak-dev", "BSD-3-Clause", "*")],
    },
    {
        "name": "Zydis, with Zycore's headers",
        "source_package": "zydis",
        "package": "libzycore-dev",
        "package_part": "Zycore's headers",
        "built": ["libdep_zydis.a"],
        "unpacked": "zydis",
        "staged": "zycore",
        "texts": [("Zydis", "tarball", "zydis", "LICENSE"),
                  ("Zycore", "dep5", "libzycore-dev", "Expat", "*")],
    },
]

# The dependencies' headers, as the build stages them from the Debian packages
# into its own tree (whatever the build folder is called).
STAGED = re.compile(r"^/velstrand/(?:.+/)?deps/([a-z]+)/include/")
# A dependency built from its source tarball: the unpacked tree, and the library made of it.
UNPACKED = re.compile(r"^/velstrand/(?:.+/)?deps/([a-z]+)/source/")
BUILT = re.compile(r"^/velstrand/(?:.*/)?([^/]+\.a)$")
# Velstrand's own: its sources, and what the build makes of them.
OWN_SOURCES = (OWN + "src/", OWN + "include/", OWN + "deps/")
OWN_BUILT = re.compile(r"^/velstrand/(?:.*/)?(?:[^/]+\.obj|[^/]+\.res|libvelstrand_[a-z_]+\.a)$")


def fail(message):
    sys.exit(f"third-party-notices: {message}")


def linked_paths(pdb):
    """The objects and libraries, and the source files, that the PDB names."""
    def dump(what):
        return subprocess.run(["llvm-pdbutil-19", "dump", what, pdb], capture_output=True, text=True,
                              env=TOOL_ENV, check=True).stdout
    objects = set(re.findall(r"Obj: `([^`]+)`", dump("--modules")))
    files = set(re.findall(r"^- \([^)]*\) (/.*)$", dump("--files"), re.M))
    return objects, files


def component_of_object(path):
    if OWN_BUILT.match(path):
        return "own"
    built = BUILT.match(path)
    if built:
        return next((c for c in COMPONENTS if built.group(1) in c.get("built", [])), None)
    return next((c for c in COMPONENTS if path in c.get("libraries", [])), None)


def component_of_file(path):
    if path.startswith(OWN_SOURCES):
        return "own"
    staged = STAGED.match(path)
    if staged:
        return next((c for c in COMPONENTS if c.get("staged") == staged.group(1)), None)
    unpacked = UNPACKED.match(path)
    if unpacked:
        return next((c for c in COMPONENTS if c.get("unpacked") == unpacked.group(1)), None)
    for component in COMPONENTS:
        if path in component.get("except_headers", []):
            continue
        if any(path == h or (h.endswith("/") and path.startswith(h)) for h in component.get("headers", [])):
            return component
    return None


def dep5(package):
    """The paragraphs of a machine-readable Debian copyright file, as fields."""
    paragraphs = []
    text = open(f"/usr/share/doc/{package}/copyright", encoding="utf-8").read()
    for block in text.split("\n\n"):
        fields = {}
        name = None
        for line in block.split("\n"):
            field = re.match(r"^([A-Za-z-]+):\s*(.*)$", line)
            if field:
                name = field.group(1)
                fields[name] = [field.group(2)]
            elif name and line.startswith(" "):
                fields[name].append("" if line.strip() == "." else line[1:].rstrip())
        paragraphs.append(fields)
    return paragraphs


def dep5_text(package, license_name, files=None):
    """The copyright lines of the files under `license_name` (or of `files`), and the licence's text."""
    paragraphs = dep5(package)
    copyrights = []
    body = None
    for fields in paragraphs:
        if fields.get("License", [""])[0].strip() != license_name:
            continue
        if "Files" in fields and (files is None or fields["Files"][0].strip() == files):
            copyrights += [line.strip() for line in fields.get("Copyright", []) if line.strip()]
        if len(fields["License"]) > 1 and body is None:
            body = textwrap.dedent("\n".join(fields["License"][1:])).strip()
    if body is None or not copyrights:
        fail(f"no copyright or text for the licence {license_name!r} in {package}'s copyright file")
    copyright_lines = "\n".join(line if line.lower().startswith("copyright") else f"Copyright {line}"
                                for line in dict.fromkeys(copyrights))
    return f"{copyright_lines}\n\n{body}"


def block_text(package, first, last):
    text = open(f"/usr/share/doc/{package}/copyright", encoding="utf-8").read()
    start = text.find(first)
    end = text.find(last, start)
    if start < 0 or end < 0:
        fail(f"no {first!r} in {package}'s copyright file")
    return text[start:end + len(last)]


def header_notices(header):
    """The permission notices in a header's opening comment, after its GPL part."""
    source = open(header, encoding="utf-8").read()
    start = source.find("/*")
    comment = source[start + 2:source.find("*/", start)]
    text = "\n".join(re.sub(r"^\s*\* ?", "", line).rstrip() for line in comment.split("\n")).strip()
    text = re.sub(r"\n{3,}", "\n\n", text)
    if "Hewlett-Packard" not in text or "Silicon Graphics" not in text:
        fail(f"no HP and SGI notices in {header}")
    return text


def source_tarball(package):
    """A source package's cached tarball, checked against its pin, and the version of the package."""
    with open(os.path.join(PINS, f"{package}.sha256"), encoding="utf-8") as pin:
        sha256, name = pin.readline().split()
    tarball = os.path.join(CACHE, name)
    try:
        with open(tarball, "rb") as file:
            found = hashlib.sha256(file.read()).hexdigest()
    except OSError:
        fail(f"{tarball} is missing: run scripts/install-deps.sh")
    if found != sha256:
        fail(f"{tarball} has SHA-256 {found}, not {sha256}")
    for dsc in sorted(glob.glob(os.path.join(CACHE, f"{package}_*.dsc"))):
        text = open(dsc, encoding="utf-8").read()
        version = re.search(r"^Version: (\S+)$", text, re.M)
        if version and re.search(rf"^ {sha256} \d+ {re.escape(name)}$", text, re.M):
            return tarball, version.group(1).split(":", 1)[-1]
    fail(f"no source package's .dsc in {CACHE} lists {name}: run scripts/install-deps.sh")


def tarball_text(package, member):
    """A file in the one top folder of a source package's cached tarball."""
    tarball, _ = source_tarball(package)
    with tarfile.open(tarball) as archive:
        names = [n for n in archive.getnames() if n.count("/") == 1 and n.endswith("/" + member)]
        if len(names) != 1:
            fail(f"no {member} in the top folder of {tarball}")
        return archive.extractfile(names[0]).read().decode("utf-8").strip()


def texts_of(component):
    sections = []
    for title, kind, *where in component["texts"]:
        if kind == "block":
            body = block_text(*where)
        elif kind == "header-notices":
            body = header_notices(*where)
        elif kind == "tarball":
            body = tarball_text(*where)
        else:
            body = dep5_text(*where)
        sections.append(f"{title}\n{'-' * len(title)}\n\n{body}")
    return "\n\n".join(sections)


def version(package):
    found = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True,
                           env=TOOL_ENV, check=True).stdout
    return found.split(":", 1)[-1]  # without Debian's epoch


def main():
    pdb, output = sys.argv[1:3]
    objects, files = linked_paths(pdb)
    used = []
    unknown = []
    for path, component in [(p, component_of_object(p)) for p in sorted(objects)] + \
                           [(p, component_of_file(p)) for p in sorted(files)]:
        if component is None:
            unknown.append(path)
        elif component != "own" and component not in used:
            used.append(component)
    if unknown:
        fail("linked into the DLL but belonging to no listed component: " + ", ".join(unknown))
    sections = [textwrap.fill("Velstrand.dll contains code from these components besides Velstrand's own "
                              "(whose licence is LICENSE.txt). Each is listed once, with the version that was "
                              "built in, its copyright lines and the licence texts it requires.", WIDTH)]
    for component in sorted(used, key=COMPONENTS.index):
        title = component["name"]
        origin = f"Version {version(component['package'])}, from the Debian package {component['package']}."
        if "source_package" in component:
            source = component["source_package"]
            origin = (f"Version {source_tarball(source)[1]}, from the Debian source package {source}; "
                      f"{component['package_part']}, version {version(component['package'])}, from the Debian "
                      f"package {component['package']}.")
        origin = textwrap.fill(origin, WIDTH)
        intro = textwrap.fill(component["intro"], WIDTH) + "\n\n" if "intro" in component else ""
        sections.append(f"{title}\n{'=' * len(title)}\n\n{origin}\n\n{intro}{texts_of(component)}")
    text = "\n\n\n".join(sections) + "\n"
    if "/usr/" in text or "/home/" in text or OWN in text:
        fail("a notice names a folder of the build machine")
    wide = [line for line in text.split("\n") if len(line) > WIDTH]
    if wide:
        fail(f"a line wider than {WIDTH} columns: {wide[0]!r}")
    with open(output, "w", encoding="utf-8", newline="") as file:
        file.write(text.replace("\n", "\r\n"))
    print(f"{output}: {', '.join(c['name'] for c in used)}")


main()
