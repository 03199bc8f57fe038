#!/usr/bin/env python3
"""Checks the plug-in's DLL against its PDB: the DLL carries no COFF symbol table
and stays within its size, the PDB's GUID and age are those of the DLL's CodeView
record, and the PDB resolves the load export to its source file.

Usage: pdb-matches.py DLL PDB"""
import os
import re
import struct
import subprocess
import sys

MAX_SIZE = 1_200_000
# Tools print in the caller's language otherwise.
TOOL_ENV = dict(os.environ, LC_ALL="C")


def fail(message):
    sys.exit(f"pdb-matches: {message}")


def pe_facts(image):
    """The COFF symbol table's place and size, the CodeView GUID and age, and the exports."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        fail("not a PE image")
    symbols_at, symbol_count = struct.unpack_from("<II", image, pe + 12)
    optional = pe + 24
    if struct.unpack_from("<H", image, optional)[0] != 0x20B:
        fail("not a PE32+ image")
    image_base = struct.unpack_from("<Q", image, optional + 24)[0]
    directories = optional + 112
    section_count = struct.unpack_from("<H", image, pe + 6)[0]
    sections_at = optional + struct.unpack_from("<H", image, pe + 20)[0]
    sections = []
    for i in range(section_count):
        virtual_size, rva, raw_size, raw_at = struct.unpack_from("<IIII", image, sections_at + 40 * i + 8)
        sections.append((rva, max(virtual_size, raw_size), raw_at))

    def file_offset(rva):
        for start, size, raw_at in sections:
            if start <= rva < start + size:
                return raw_at + rva - start
        fail(f"RVA 0x{rva:X} lies in no section")

    export_rva = struct.unpack_from("<I", image, directories)[0]
    export = file_offset(export_rva)
    names_count, functions_at, names_at, ordinals_at = struct.unpack_from("<IIII", image, export + 24)
    exports = {}
    for i in range(names_count):
        name_at = file_offset(struct.unpack_from("<I", image, file_offset(names_at) + 4 * i)[0])
        name = image[name_at:image.index(b"\0", name_at)].decode()
        ordinal = struct.unpack_from("<H", image, file_offset(ordinals_at) + 2 * i)[0]
        exports[name] = struct.unpack_from("<I", image, file_offset(functions_at) + 4 * ordinal)[0]

    debug_rva, debug_size = struct.unpack_from("<II", image, directories + 8 * 6)
    codeview = None
    for entry in range(debug_size // 28):
        kind, _, _, data_at = struct.unpack_from("<IIII", image, file_offset(debug_rva) + 28 * entry + 12)
        if kind == 2 and image[data_at:data_at + 4] == b"RSDS":
            data1, data2, data3 = struct.unpack_from("<IHH", image, data_at + 4)
            data4 = image[data_at + 12:data_at + 20]
            age = struct.unpack_from("<I", image, data_at + 20)[0]
            guid = f"{data1:08X}-{data2:04X}-{data3:04X}-{data4[:2].hex().upper()}-{data4[2:].hex().upper()}"
            codeview = (guid, age)
    return symbols_at, symbol_count, image_base, exports, codeview


def main():
    dll, pdb = sys.argv[1:3]
    image = open(dll, "rb").read()
    symbols_at, symbol_count, image_base, exports, codeview = pe_facts(image)
    problems = []
    if symbols_at != 0 or symbol_count != 0:
        problems.append(f"a COFF symbol table of {symbol_count} symbols at 0x{symbols_at:X}")
    if len(image) > MAX_SIZE:
        problems.append(f"{len(image)} bytes, more than {MAX_SIZE}")
    if codeview is None:
        fail("no CodeView record")

    summary = subprocess.run(["llvm-pdbutil-19", "dump", "--summary", pdb], capture_output=True, text=True,
                             env=TOOL_ENV, check=True).stdout
    guid = re.search(r"GUID: \{([0-9A-F-]+)\}", summary)
    age = re.search(r"Age: (\d+)", summary)
    pdb_record = (guid.group(1), int(age.group(1))) if guid and age else None
    if pdb_record != codeview:
        problems.append(f"the DLL's CodeView record {codeview} is not the PDB's {pdb_record}")

    load = image_base + exports["SFSEPlugin_Load"]
    resolved = subprocess.run(["llvm-symbolizer-19", f"--obj={dll}", f"0x{load:X}"], capture_output=True,
                              text=True, env=TOOL_ENV, check=True).stdout.split("\n")
    if resolved[0] != "SFSEPlugin_Load" or not re.match(r"^/velstrand/src/plugin/main\.cpp:\d+", resolved[1]):
        problems.append(f"the PDB resolves SFSEPlugin_Load's address 0x{load:X} to {resolved[:2]}")

    for problem in problems:
        print(f"pdb-matches: {problem}")
    if problems:
        sys.exit(1)
    print(f"{len(image)} bytes, no symbol table; PDB {codeview[0]} age {codeview[1]} resolves SFSEPlugin_Load to "
          f"{resolved[1]}")


main()
