#!/usr/bin/env python3
"""Times the real plug-in's load through the simulated host, with a
1,000,000-entry address library: SFSEPlugin_Load of a first plug-in, of a second
(a copy under another name, which finds the shared table) and a zero fill of a
fresh mapping of the table's size in the same process, the floor of the first
load. One fresh game process per round; medians of the rounds. The breakdown of
the first load comes from timestamps the host takes in the plug-in's imported
calls, the rest counted as decode, sort and handshake. Prints figures only.

Usage: load-bench.py BUILD_DIR [ROUNDS]"""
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


def main():
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    scripts = os.path.dirname(os.path.abspath(__file__))
    wine = [os.path.join(scripts, "wine-run.sh"), os.path.join(build, "wine")]
    simgame = os.path.join(build, "bin", "simgame.exe")
    env = dict(os.environ, LC_ALL="C")
    with tempfile.TemporaryDirectory(prefix="velstrand-load-bench-") as game:
        subprocess.run(wine + [simgame, "--write-addrlib", "--addrlib-filler", str(ENTRIES), "--no-messages"],
                       cwd=game, env=env, check=True, capture_output=True)
        second = os.path.join(game, "VelstrandSecond.dll")
        shutil.copy(os.path.join(build, "bin", "Velstrand.dll"), second)
        loads = re.compile(r"^host: SFSEPlugin_Load took ([\d.]+) ms: library open ([\d.]+), file reads ([\d.]+), "
                           r"mapping ([\d.]+), log file ([\d.]+), the rest \(decode and sort, the handshake\) ([\d.]+)",
                           re.M)
        fill = re.compile(r"^host: zero fill of a fresh \d+-byte mapping took ([\d.]+) ms", re.M)
        firsts, seconds, fills = [], [], []
        for _ in range(rounds):
            run = subprocess.run(wine + [simgame, "--plugin", os.path.join(build, "bin", "Velstrand.dll"),
                                         "--plugin", second, "--time-plugin-load", "--time-zero-fill",
                                         str(TABLE_BYTES), "--no-messages"],
                                 cwd=game, env=env, capture_output=True, text=True)
            found = loads.findall(run.stdout)
            zero = fill.search(run.stdout)
            if len(found) != 2 or zero is None:
                sys.exit(f"load-bench: unexpected output:\n{run.stdout}{run.stderr}")
            firsts.append([float(x) for x in found[0]])
            seconds.append(float(found[1][0]))
            fills.append(float(zero.group(1)))
    median = statistics.median
    first = [median(column) for column in zip(*firsts)]
    floor = median(fills)
    print(f"plug-in load through the simulated host: {ENTRIES:,} entries, table {TABLE_BYTES:,} bytes; "
          f"median of {rounds} rounds, one process each")
    print(f"first plug-in's SFSEPlugin_Load:        {first[0]:8.2f} ms")
    print(f"  library open {first[1]:.2f}, file reads {first[2]:.2f}, mapping {first[3]:.2f}, log file "
          f"{first[4]:.2f}, the rest (decode and sort, the handshake) {first[5]:.2f}")
    print(f"second plug-in's SFSEPlugin_Load:       {median(seconds):8.2f} ms")
    print(f"zero fill of a fresh mapping (floor):   {floor:8.2f} ms")
    print(f"first / zero fill: {first[0] / floor:.2f}x (target at most 1.2x)")
    print(f"second / first: {100 * median(seconds) / first[0]:.1f} % (target at most 5 %)")


main()
