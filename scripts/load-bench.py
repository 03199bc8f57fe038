#!/usr/bin/env python3
"""Times the real plug-in's first load through the simulated host at every
table size from 1 to 16 million entries, against its floor in the same
process: a zero fill of a fresh mapping of the table's size by one writer and
by two, whichever is faster. One fresh game process per size and round, the
sizes interleaved round by round, the zero fills before the load in one round
and after it in the next; each verdict is on the median of the per-round
ratios. Also the cost per million entries, which should stay as flat across the
sizes as the floor's. Prints figures only.

With --dll, each round runs every given build of the plug-in, in the given
order in one round and the other way round in the next (A B, then B A), so that
they are measured side by side in one run.

Usage: load-bench.py BUILD_DIR [--rounds N] [--sizes N,N,...] [--dll PATH]..."""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

from bench_verdict import game_folder, in_turn, milliseconds_line, ratio_line, simulated_game

SIZES = [1_000_000, 2_000_000, 4_000_000, 16_000_000]
LOCATIONS = 5  # the game's own entries, besides the filler
GOAL = 1.05

LOAD = re.compile(r"^host: SFSEPlugin_Load took ([\d.]+) ms", re.M)
FILLS = re.compile(r"^host: zero fill of a fresh \d+-byte mapping took ([\d.]+) ms with one writer, ([\d.]+) ms "
                   r"with two", re.M)


def measure(wine, simgame, game, dll, entries, fills_after, env):
    """One process: the first load of `dll` and both zero fills; (load, one writer, two writers) in ms."""
    command = wine + [simgame, "--plugin", dll, "--time-plugin-load", "--time-zero-fill",
                      str((entries + LOCATIONS) * 16), "--no-messages"]
    if fills_after:
        command.append("--time-zero-fill-after")
    run = subprocess.run(command, cwd=game, env=env, capture_output=True, text=True)
    load = LOAD.search(run.stdout)
    fills = FILLS.search(run.stdout)
    if load is None or fills is None:
        sys.exit(f"load-bench: unexpected output:\n{run.stdout}{run.stderr}")
    return float(load.group(1)), float(fills.group(1)), float(fills.group(2))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--sizes", type=lambda text: [int(size) for size in text.split(",")], default=SIZES)
    parser.add_argument("--dll", action="append")
    arguments = parser.parse_args()
    build = os.path.abspath(arguments.build)
    dlls = [os.path.abspath(d) for d in arguments.dll or [os.path.join(build, "bin", "Velstrand.dll")]]
    wine, simgame, env = simulated_game(build)
    results = {(dll, size): [] for dll in dlls for size in arguments.sizes}
    with tempfile.TemporaryDirectory(prefix="velstrand-load-bench-") as root:
        games = {}
        for size in arguments.sizes:
            games[size] = game_folder(os.path.join(root, str(size)), size, wine, simgame, env)
        for round_number in range(arguments.rounds):
            for size in arguments.sizes:
                for dll in in_turn(dlls, round_number):
                    results[(dll, size)].append(
                        measure(wine, simgame, games[size], dll, size, round_number % 2 == 1, env))
    print(f"first plug-in load through the simulated host against a zero fill of a fresh mapping of the table's "
          f"size, the faster of one writer and two; {arguments.rounds} rounds, one process each")
    for dll in dlls:
        if len(dlls) > 1:
            print(f"{dll}:")
        for size in arguments.sizes:
            rounds = results[(dll, size)]
            loads = [load for load, _, _ in rounds]
            floors = [min(one, two) for _, one, two in rounds]
            millions = (size + LOCATIONS) / 1e6
            print(f"{size:,} entries ({(size + LOCATIONS) * 16:,}-byte table):")
            print("  " + milliseconds_line("first load", loads))
            print("  " + milliseconds_line("zero fill, one writer", [one for _, one, _ in rounds]))
            print("  " + milliseconds_line("zero fill, two writers", [two for _, _, two in rounds]))
            print(f"  per million entries: first load {statistics.median(loads) / millions:.2f} ms, floor "
                  f"{statistics.median(floors) / millions:.2f} ms")
            print("  " + ratio_line("first load / floor", [load / floor for load, floor in zip(loads, floors)], GOAL))


main()
