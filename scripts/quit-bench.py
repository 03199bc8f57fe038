#!/usr/bin/env python3
"""Times the player's quit with the real plug-in, from the quit to the end of
the process as the simulated game's watcher sees it from outside, at real
library sizes: with Velstrand the table's only holder, and with a second copy
of the plug-in in the same game holding the table too. The sizes and the two
cases interleaved round by round. Prints each figure with its spread, the
machine's load and core count, and a verdict against the goal: within 5 ms of
the 200 ms the fix waits.

Usage: quit-bench.py BUILD_DIR [--rounds N] [--sizes N,N,...]"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

from bench_verdict import game_folder, in_turn, milliseconds_line, simulated_game

SIZES = [4_000, 1_000_000, 16_000_000]
GOAL_MS = 205.0

QUIT = re.compile(r"^game: \[\+\s*([\d.]+) ms\] quit called$", re.M)
END = re.compile(r"^game: \[\+\s*([\d.]+) ms\] process end, exit code 0$", re.M)


def measure(wine, simgame, game, dlls, env):
    """One process: the quit's length in ms, from the quit to the process's end."""
    command = wine + [simgame, "--quit-after", "0"]
    for dll in dlls:
        command += ["--plugin", dll]
    run = subprocess.run(command, cwd=game, env=env, capture_output=True, text=True)
    quit_at = QUIT.search(run.stdout)
    end_at = END.search(run.stdout)
    if quit_at is None or end_at is None:
        sys.exit(f"quit-bench: unexpected output:\n{run.stdout}{run.stderr}")
    return float(end_at.group(1)) - float(quit_at.group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--sizes", type=lambda text: [int(size) for size in text.split(",")], default=SIZES)
    arguments = parser.parse_args()
    build = os.path.abspath(arguments.build)
    dll = os.path.join(build, "bin", "Velstrand.dll")
    wine, simgame, env = simulated_game(build)
    cases = ["only holder", "with a second copy holding the table"]
    results = {(case, size): [] for case in cases for size in arguments.sizes}
    load_before = os.getloadavg()[0]
    with tempfile.TemporaryDirectory(prefix="velstrand-quit-bench-") as root:
        games = {}
        for size in arguments.sizes:
            games[size] = game_folder(os.path.join(root, str(size)), size, wine, simgame, env)
            shutil.copy(dll, os.path.join(games[size], "Second-Velstrand.dll"))
        for round_number in range(arguments.rounds):
            for size in arguments.sizes:
                for case in in_turn(cases, round_number):
                    dlls = [dll] if case == cases[0] else [dll, os.path.join(games[size], "Second-Velstrand.dll")]
                    results[(case, size)].append(measure(wine, simgame, games[size], dlls, env))
    load_after = os.getloadavg()[0]
    print(f"the quit with the real plug-in, from the quit to the process's end, seen from outside; "
          f"{arguments.rounds} rounds, one process each; {os.cpu_count()} cores, load average "
          f"{load_before:.1f} before, {load_after:.1f} after")
    for size in arguments.sizes:
        print(f"{size:,} entries:")
        for case in cases:
            values = results[(case, size)]
            line = milliseconds_line(f"quit, {case}", values)
            if case == cases[0]:
                median = statistics.median(values)
                line += f", goal at most {GOAL_MS:.0f} ms: {'met' if median <= GOAL_MS else 'NOT MET'}"
            print("  " + line)


main()
