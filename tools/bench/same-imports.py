#!/usr/bin/env python3
"""The trivial DLL of the load benchmark imports what the plug-in's DLL imports.

`source DLL OUT` writes a C++ file that takes the address of each function in
DLL's import table through its import symbol (__imp_NAME), so that a DLL built
from it imports the same functions from the same DLLs; OUT is only rewritten
when it changes. `check DLL OTHER` compares the import tables of the two DLLs:
the same DLLs with the same functions, order aside; it prints what differs and
fails when anything does.

Usage: same-imports.py source DLL OUT
       same-imports.py check DLL OTHER"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
from pe_image import PeImage  # noqa: E402


def table(dll):
    """The import table as {DLL name in lower case: set of function names}."""
    found = {}
    for name, functions in PeImage(dll).imports():
        found.setdefault(name.lower(), set()).update(functions)
    return found


def source(dll, out):
    lines = [
        f"// Written by same-imports.py from the import table of {os.path.basename(dll)}: one",
        "// reference to each function it imports, through the import symbol that the",
        "// system's import libraries define, so this DLL imports the same.",
        "",
        'extern "C" {',
    ]
    symbols = []
    for name, functions in PeImage(dll).imports():
        lines.append(f"// {name}")
        for function in functions:
            if function.startswith("#"):
                sys.exit(f"same-imports: {dll} imports {name} ordinal {function[1:]}, which has no import symbol")
            symbols.append(f"__imp_{function}")
            lines.append(f"extern void* {symbols[-1]};")
    lines += [
        "",
        "// Exported, so that the linker keeps every reference.",
        "__declspec(dllexport) void* velstrand_imports[] = {",
        *(f"    &{symbol}," for symbol in symbols),
        "};",
        "}",
        "",
    ]
    text = "\n".join(lines)
    if not os.path.exists(out) or open(out).read() != text:
        with open(out, "w") as file:
            file.write(text)


def check(dll, other):
    expected, got = table(dll), table(other)
    problems = []
    for name in sorted(expected.keys() | got.keys()):
        missing = sorted(expected.get(name, set()) - got.get(name, set()))
        extra = sorted(got.get(name, set()) - expected.get(name, set()))
        if name not in got:
            problems.append(f"{name} is not imported")
        elif name not in expected:
            problems.append(f"{name} is imported besides: {', '.join(extra)}")
        else:
            if missing:
                problems.append(f"from {name}, these are not imported: {', '.join(missing)}")
            if extra:
                problems.append(f"from {name}, these are imported besides: {', '.join(extra)}")
    if problems:
        print(f"same-imports: the imports of {other} differ from those of {dll}:")
        for problem in problems:
            print(f"  {problem}")
        sys.exit(1)
    count = sum(len(functions) for functions in expected.values())
    print(f"same-imports: {os.path.basename(other)} imports the same {count} functions from the same "
          f"{len(expected)} DLLs as {os.path.basename(dll)}")


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("source", "check"):
        sys.exit(__doc__)
    (source if sys.argv[1] == "source" else check)(sys.argv[2], sys.argv[3])


main()
