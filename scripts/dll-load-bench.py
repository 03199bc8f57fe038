#!/usr/bin/env python3
"""Times how long Windows (here Wine) takes to load the plug-in's DLL, against
a trivial DLL that imports the same functions from the same DLLs and is linked
the same way (bin/same_imports.dll): LoadLibraryW of each, once the DLLs they
import are loaded, timed by the simulated host (--time-dll-load). One fresh game
process per round times both, in turn first (the plug-in, then the trivial DLL;
the other way round in the next round). Prints the medians with their spread
and the verdict on the median of the per-round ratios. Prints figures only.

Usage: dll-load-bench.py BUILD_DIR [--rounds N]"""
import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_verdict import milliseconds_line, ratio_line  # noqa: E402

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
    arguments = parser.parse_args()
    if arguments.rounds < 1:
        parser.error("--rounds must be at least 1")
    build = os.path.abspath(arguments.build)
    plugin = os.path.join(build, "bin", "Velstrand.dll")
    trivial = os.path.join(build, "bin", "same_imports.dll")
    scripts = os.path.dirname(os.path.abspath(__file__))
    wine = [os.path.join(scripts, "wine-run.sh"), os.path.join(build, "wine")]
    simgame = os.path.join(build, "bin", "simgame.exe")
    env = dict(os.environ, LC_ALL="C")

    plugin_ms, trivial_ms, ratios = [], [], []
    for round_number in range(arguments.rounds):
        order = [plugin, trivial] if round_number % 2 == 0 else [trivial, plugin]
        took = measure(wine, simgame, order, env)
        plugin_ms.append(took[plugin])
        trivial_ms.append(took[trivial])
        ratios.append(took[plugin] / took[trivial])

    print(f"LoadLibraryW once the imported DLLs are in: median of {arguments.rounds} rounds, one process each, "
          f"both DLLs in each, in turn first")
    print(milliseconds_line(f"Velstrand.dll ({os.path.getsize(plugin):,} bytes)", plugin_ms))
    print(milliseconds_line(f"same_imports.dll ({os.path.getsize(trivial):,} bytes)", trivial_ms))
    print(ratio_line("DLL load / trivial DLL with the same imports", ratios, GOAL))


main()
