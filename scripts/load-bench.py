#!/usr/bin/env python3
"""Times the real plug-in's load through the simulated host, with a
1,000,000-entry address library: SFSEPlugin_Load of a first plug-in, of a second
(a copy under another name, which finds the shared table) and a zero fill of a
fresh mapping of the table's size in the same process, the floor of the first
load. One fresh game process per round; medians of the rounds. The breakdown of
the first load comes from timestamps the host takes in the plug-in's imported
calls, the rest counted as decode, sort and handshake. Prints figures only.

With --dll, the rounds alternate between the given builds of the plug-in, so
that they are measured side by side in one run.

Usage: load-bench.py BUILD_DIR [--rounds N] [--dll PATH]..."""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

ENTRIES = 1_000_000
LOCATIONS = 5  # the game's own, besides the filler
TABLE_BYTES = (ENTRIES + LOCATIONS) * 16


def measure(wine, simgame, game, dll, env):
    """One round: the first and second load of `dll`, and the zero fill, in one game process."""
    second = os.path.join(game, "Second-" + os.path.basename(dll))
    shutil.copy(dll, second)
    run = subprocess.run(wine + [simgame, "--plugin", dll, "--plugin", second, "--time-plugin-load",
                                 "--time-zero-fill", str(TABLE_BYTES), "--no-messages"],
                         cwd=game, env=env, capture_output=True, text=True)
    found = LOADS.findall(run.stdout)
    zero = FILL.search(run.stdout)
    if len(found) != 2 or zero is None:
        sys.exit(f"load-bench: unexpected output:\n{run.stdout}{run.stderr}")
    return [float(x) for x in found[0]], [float(x) for x in found[1]], float(zero.group(1))


LOADS = re.compile(r"^host: SFSEPlugin_Load took ([\d.]+) ms: library open ([\d.]+), file reads ([\d.]+), "
                   r"mapping ([\d.]+), log file ([\d.]+), the rest \(decode and sort, the handshake\) ([\d.]+)",
                   re.M)
FILL = re.compile(r"^host: zero fill of a fresh \d+-byte mapping took ([\d.]+) ms", re.M)


def breakdown(load, rest):
    """The medians of one load's parts, as one line."""
    return (f"  library open {load[1]:.2f}, file reads {load[2]:.2f}, mapping {load[3]:.2f}, log file "
            f"{load[4]:.2f}, the rest ({rest}, the handshake) {load[5]:.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--dll", action="append")
    arguments = parser.parse_args()
    build = os.path.abspath(arguments.build)
    dlls = [os.path.abspath(d) for d in arguments.dll or [os.path.join(build, "bin", "Velstrand.dll")]]
    scripts = os.path.dirname(os.path.abspath(__file__))
    wine = [os.path.join(scripts, "wine-run.sh"), os.path.join(build, "wine")]
    simgame = os.path.join(build, "bin", "simgame.exe")
    env = dict(os.environ, LC_ALL="C")
    results = {dll: [] for dll in dlls}
    with tempfile.TemporaryDirectory(prefix="velstrand-load-bench-") as game:
        subprocess.run(wine + [simgame, "--write-addrlib", "--addrlib-filler", str(ENTRIES), "--no-messages"],
                       cwd=game, env=env, check=True, capture_output=True)
        for _ in range(arguments.rounds):
            for dll in dlls:
                results[dll].append(measure(wine, simgame, game, dll, env))
    median = statistics.median
    print(f"plug-in load through the simulated host: {ENTRIES:,} entries, table {TABLE_BYTES:,} bytes; "
          f"median of {arguments.rounds} rounds, one process each")
    for dll, rounds in results.items():
        first = [median(column) for column in zip(*(r[0] for r in rounds))]
        second = [median(column) for column in zip(*(r[1] for r in rounds))]
        floor = median(r[2] for r in rounds)
        if len(dlls) > 1:
            print(f"{dll}:")
        print(f"first plug-in's SFSEPlugin_Load:        {first[0]:8.2f} ms")
        print(breakdown(first, "decode and sort"))
        print(f"second plug-in's SFSEPlugin_Load:       {second[0]:8.2f} ms")
        print(breakdown(second, "header"))
        print(f"zero fill of a fresh mapping (floor):   {floor:8.2f} ms")
        print(f"first / zero fill: {first[0] / floor:.2f}x (target at most 1.2x)")
        print(f"second / first: {100 * second[0] / first[0]:.1f} % (target at most 5 %)")


main()
