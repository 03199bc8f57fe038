#!/usr/bin/env python3
"""Checks that the changelog's newest released version (an [Unreleased] heading
aside) is the version in the DLL's exported record and in its version resource.

Usage: changelog-version.py DLL CHANGELOG"""
import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pe_image import PeImage  # noqa: E402


def main():
    dll, changelog = sys.argv[1:3]
    released = [v for v in re.findall(r"^## \[([^\]]+)\]", open(changelog, encoding="utf-8").read(), re.M)
                if v != "Unreleased"]
    if not released:
        sys.exit(f"{changelog}: no released version")
    top = tuple(int(part) for part in released[0].split("."))

    image = PeImage(dll)
    record = image.file_offset(image.exports()["SFSEPlugin_Version"])
    packed = struct.unpack_from("<I", image.data, record + 4)[0]
    in_record = (packed >> 24, (packed >> 16) & 0xFF, (packed >> 4) & 0xFFF, packed & 0xF)
    in_resource = image.product_version()
    if not top == in_record == in_resource:
        sys.exit(f"the changelog's {released[0]}, the record's {in_record} and the version resource's "
                 f"{in_resource} differ")
    print(f"the changelog, the record and the version resource all say {released[0]}")


main()
