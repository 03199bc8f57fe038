#!/usr/bin/env python3
"""Checks how a DLL lies in its file: sections aligned to 4096 bytes in memory and
in the file, the headers and every section starting on a page boundary of the
file, and every section's bytes inside the file, so that a loader can map each
of its pages straight from the file (Wine copies the sections of an image it
can't map so). Prints each DLL's sections.

Usage: pe-layout.py DLL..."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pe_image import PeImage  # noqa: E402

PAGE = 4096


def problems_of(image):
    problems = []
    if image.section_alignment != PAGE:
        problems.append(f"section alignment {image.section_alignment}, not {PAGE}")
    if image.file_alignment != PAGE:
        problems.append(f"file alignment {image.file_alignment}, not {PAGE}")
    if image.headers_size % PAGE:
        problems.append(f"headers of {image.headers_size} bytes, not a whole number of pages")
    for name, rva, _, raw_size, raw_at in image.sections:
        if raw_size == 0:
            continue
        if raw_at % PAGE or raw_size % PAGE:
            problems.append(f"{name} lies at 0x{raw_at:X}, 0x{raw_size:X} bytes, in the file: not on whole pages")
        if raw_at + raw_size > len(image.data):
            problems.append(f"{name} ends at 0x{raw_at + raw_size:X}, past the file's end")
        if rva % PAGE:
            problems.append(f"{name} starts at RVA 0x{rva:X}, not on a page")
    return problems


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    status = 0
    for dll in sys.argv[1:]:
        image = PeImage(dll)
        problems = problems_of(image)
        for problem in problems:
            print(f"pe-layout: {os.path.basename(dll)}: {problem}")
        status |= bool(problems)
        sections = ", ".join(f"{name} 0x{raw_at:X}+0x{raw_size:X}" for name, _, _, raw_size, raw_at in image.sections)
        print(f"{os.path.basename(dll)}: {len(image.data)} bytes, file alignment {image.file_alignment}: {sections}")
    sys.exit(status)


main()
