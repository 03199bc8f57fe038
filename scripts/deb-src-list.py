#!/usr/bin/env python3
"""The machine's apt archives as source archives, for install-deps.sh: the same
URIs, suites, components, keyrings and trust as its binary entries, so a mirror
or a newer release serves as well as the archive the machine installs from.

Usage: deb-src-list.py OUT.sources [ETC_APT]   (ETC_APT: /etc/apt)"""
import pathlib
import re
import sys

# deb822 field names as apt writes them; apt reads them in any case.
KEPT = {k.lower(): k for k in ("Types", "URIs", "Suites", "Components", "Signed-By", "Trusted")}
ONE_LINE_OPTIONS = {"signed-by": "Signed-By", "trusted": "Trusted"}


def one_line(path):
    for line in path.read_text(errors="replace").splitlines():
        line = line.split("#", 1)[0].strip()
        match = re.match(r"deb\s+(?:\[([^\]]*)\]\s+)?(\S+)\s+(\S+)\s*(.*)", line)
        if not match:
            continue
        options, uri, suite, components = match.groups()
        fields = {"Types": "deb-src", "URIs": uri, "Suites": suite}
        if components:
            fields["Components"] = components
        for option in (options or "").split():
            key, _, value = option.partition("=")
            if key in ONE_LINE_OPTIONS:
                fields[ONE_LINE_OPTIONS[key]] = value
        yield fields


def deb822(path):
    for block in re.split(r"\n\s*\n", path.read_text(errors="replace")):
        fields, key = {}, None
        for line in block.splitlines():
            if line.startswith("#"):
                continue
            if line[:1].isspace():
                # A value of several lines, such as a keyring given in the file itself.
                if key is not None:
                    fields[key] += "\n" + line
                continue
            if ":" not in line:
                key = None
                continue
            name, _, value = line.partition(":")
            key = name.strip().lower()
            fields[key] = value.strip()
        if "deb" not in fields.get("types", "").split() or fields.get("enabled", "yes").strip().lower() == "no":
            continue
        fields["types"] = "deb-src"
        yield {KEPT[k]: v for k, v in fields.items() if k in KEPT}


def main():
    etc = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else "/etc/apt")
    stanzas = []
    for path in [etc / "sources.list"] + sorted((etc / "sources.list.d").glob("*.list")):
        if path.is_file():
            stanzas += one_line(path)
    for path in sorted((etc / "sources.list.d").glob("*.sources")):
        stanzas += deb822(path)
    if not stanzas:
        sys.exit("install-deps: the machine's apt sources hold no deb entry to take the source package from")
    text = "\n".join("".join(f"{k}: {v}\n" for k, v in s.items()) for s in stanzas)
    pathlib.Path(sys.argv[1]).write_text(text)


main()
