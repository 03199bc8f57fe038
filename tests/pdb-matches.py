#!/usr/bin/env python3
"""Checks the plug-in's DLL against its PDB: the DLL carries no COFF symbol table
and stays within its size, the PDB's GUID and age are those of the DLL's CodeView
record, and the PDB resolves the load export to its source file.

Usage: pdb-matches.py DLL PDB"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pe_image import PeImage  # noqa: E402

MAX_SIZE = 1_700_000
# Tools print in the caller's language otherwise.
TOOL_ENV = dict(os.environ, LC_ALL="C")


def fail(message):
    sys.exit(f"pdb-matches: {message}")


def main():
    dll, pdb = sys.argv[1:3]
    image = PeImage(dll)
    codeview = image.codeview()
    problems = []
    if image.symbols_at != 0 or image.symbol_count != 0:
        problems.append(f"a COFF symbol table of {image.symbol_count} symbols at 0x{image.symbols_at:X}")
    if len(image.data) > MAX_SIZE:
        problems.append(f"{len(image.data)} bytes, more than {MAX_SIZE}")
    if codeview is None:
        fail("no CodeView record")

    summary = subprocess.run(["llvm-pdbutil-19", "dump", "--summary", pdb], capture_output=True, text=True,
                             env=TOOL_ENV, check=True).stdout
    guid = re.search(r"GUID: \{([0-9A-F-]+)\}", summary)
    age = re.search(r"Age: (\d+)", summary)
    pdb_record = (guid.group(1), int(age.group(1))) if guid and age else None
    if pdb_record != codeview:
        problems.append(f"the DLL's CodeView record {codeview} is not the PDB's {pdb_record}")

    load = image.image_base + image.exports()["SFSEPlugin_Load"]
    resolved = subprocess.run(["llvm-symbolizer-19", f"--obj={dll}", f"0x{load:X}"], capture_output=True,
                              text=True, env=TOOL_ENV, check=True).stdout.split("\n")
    if resolved[0] != "SFSEPlugin_Load" or not re.match(r"^/velstrand/src/plugin/main\.cpp:\d+", resolved[1]):
        problems.append(f"the PDB resolves SFSEPlugin_Load's address 0x{load:X} to {resolved[:2]}")

    for problem in problems:
        print(f"pdb-matches: {problem}")
    if problems:
        sys.exit(1)
    print(f"{len(image.data)} bytes, no symbol table; PDB {codeview[0]} age {codeview[1]} resolves SFSEPlugin_Load to "
          f"{resolved[1]}")


main()
