#!/usr/bin/env python3
"""Times how long Windows (here Wine) takes to load the plug-in's DLL, against
a trivial DLL that imports the same functions from the same DLLs and is linked
the same way (bin/same_imports.dll): LoadLibraryW of each, once the DLLs they
import are loaded, timed by the simulated host (--time-dll-load). One fresh game
process per round times both, in turn first (the plug-in, then the trivial DLL;
the other way round in the next round). Prints the medians with their spread
and the verdict on the median of the per-round ratios. Prints figures only.

With --dll, every given build of the plug-in is loaded in each process beside
the trivial DLL, each under a name of its own (a copy in a folder of this run),
in the given order in one round and the other way round in the next.

Usage: dll-load-bench.py BUILD_DIR [--rounds N] [--dll PATH]..."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_verdict import in_turn, milliseconds_line, ratio_line, simulated_game  # noqa: E402

LOAD = re.compile(r"^host: LoadLibraryW took ([\d.]+) ms and loaded (\d+) modules?: (.*)$", re.M)
GOAL = 1.10


def measure(wine, simgame, dlls, env):
    """One process: the load time of each of `dlls`, in that order."""
    run = subprocess.run(wine + [simgame] + [argument for dll in dlls for argument in ("--time-dll-load", dll)],
                         env=env, capture_output=True, text=True)
    found = LOAD.findall(run.stdout)
    if run.returncode != 0 or [path for _, _, path in found] != dlls:
        sys.exit(f"dll-load-bench: unexpected output:\n{run.stdout}{run.stderr}")
    for _, modules, path in found:
        if modules != "1":
            sys.exit(f"dll-load-bench: loading {path} loaded {modules} modules: it did more than map that DLL")
    return {path: float(took) for took, _, path in found}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--dll", action="append")
    arguments = parser.parse_args()
    if arguments.rounds < 1:
        parser.error("--rounds must be at least 1")
    build = os.path.abspath(arguments.build)
    trivial = os.path.join(build, "bin", "same_imports.dll")
    wine, simgame, env = simulated_game(build)

    with tempfile.TemporaryDirectory(prefix="velstrand-dll-load-bench-") as root:
        if arguments.dll:
            plugins = {}
            for number, dll in enumerate(arguments.dll, 1):
                copy = os.path.join(root, f"{number}-{os.path.basename(dll)}")
                shutil.copy(dll, copy)
                plugins[copy] = os.path.abspath(dll)
        else:
            plugin = os.path.join(build, "bin", "Velstrand.dll")
            plugins = {plugin: plugin}
        took_ms = {path: [] for path in list(plugins) + [trivial]}
        for round_number in range(arguments.rounds):
            took = measure(wine, simgame, in_turn(list(plugins) + [trivial], round_number), env)
            for path, milliseconds in took.items():
                took_ms[path].append(milliseconds)

    print(f"LoadLibraryW once the imported DLLs are in: median of {arguments.rounds} rounds, one process each, "
          f"all DLLs in each, in turn first")
    for copy, dll in plugins.items():
        print(milliseconds_line(f"{dll} ({os.path.getsize(dll):,} bytes)", took_ms[copy]))
    print(milliseconds_line(f"same_imports.dll ({os.path.getsize(trivial):,} bytes)", took_ms[trivial]))
    for copy, dll in plugins.items():
        ratios = [plugin_ms / trivial_ms for plugin_ms, trivial_ms in zip(took_ms[copy], took_ms[trivial])]
        print(ratio_line(f"{os.path.basename(dll)} load / trivial DLL with the same imports"
                         + (f" ({dll})" if len(plugins) > 1 else ""), ratios, GOAL))


main()
