#!/usr/bin/env python3
"""Times the real plug-in's load against what that load must do, through the
simulated host, one fresh game process per round:

- a second plug-in's load (a copy of the DLL under another name, which finds the
  shared table the first made from a 1,000,000-entry library) against the load
  floor in the same process (--time-load-floor-after: the Documents folder, a
  log file of its own with a line, the library's header, the shared table
  opened and mapped), the floor run just before the second load in one round and
  just after it in the next;
- a first plug-in's load of a 10,000-entry library against a zero fill of a
  fresh mapping of its table's size plus the same floor.

Each goal is judged by the median of the per-round ratios (bench_verdict.py).
As a diagnostic it then counts the requests each load and each floor sends to
Wine's server, from a trace of a server of its own (wineserver -d1, in a Wine
prefix of its own under BUILD_DIR) between the marks simgame asks it for
(--server-trace-marks). Prints figures only.

Before each round the logs in the Wine prefix's Documents folder are put on
disk (fsync), as they are when a game starts minutes after the last: on ext4 a
file emptied and written again is written out when it is closed, and emptying it
again while that write is under way waits for it, up to a millisecond, a cost
only of game starts in quick succession.

With --busy, a busy loop runs on every core during the timed rounds. With
--dll, each round runs every given build of the plug-in, in the given order in
one round and the other way round in the next (A B, then B A).

Usage: second-load-bench.py BUILD_DIR [--rounds N] [--busy] [--dll PATH]..."""
import argparse
import collections
import glob
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from bench_verdict import in_turn, milliseconds_line, ratio_line

LOCATIONS = 5  # the game's own entries, besides the filler
SECOND_ENTRIES = 1_000_000
FIRST_ENTRIES = 10_000
GOAL = 1.25

LOAD = re.compile(r"^host: SFSEPlugin_Load took ([\d.]+) ms: library open ([\d.]+), file reads ([\d.]+), "
                  r"mapping ([\d.]+), log file ([\d.]+), the rest", re.M)
FLOOR = re.compile(r"^host: what a later plug-in's load must do took ([\d.]+) ms: Documents folder ([\d.]+), "
                   r"log file ([\d.]+), library header ([\d.]+), mapping ([\d.]+)", re.M)
FILL = re.compile(r"^host: zero fill of a fresh \d+-byte mapping took ([\d.]+) ms", re.M)
# A request in the server's trace: "0024: name( args )"; its reply reads "0024: name() = ...".
REQUEST = re.compile(r"^([0-9a-f]{4}): (\w+)\( ")
NEW_THREAD = re.compile(r"^([0-9a-f]{4}): new_thread\(\) = 0 \{ tid=([0-9a-f]{4})")


def table_bytes(entries):
    return (entries + LOCATIONS) * 16


def settle_logs(wine_state):
    """Puts every log of the prefix's Documents folder on disk."""
    pattern = os.path.join(wine_state, "prefix", "drive_c", "users", "*", "Documents", "My Games", "Starfield",
                           "SFSE", "Logs", "*.log")
    for log in glob.glob(pattern):
        descriptor = os.open(log, os.O_RDONLY)
        try:
            os.fsync(descriptor)
        finally:
            os.close(descriptor)


class Game:
    """A game folder with an address library of `entries` filler entries, run under one Wine state folder."""

    def __init__(self, build, wine_state, folder, entries):
        scripts = os.path.dirname(os.path.abspath(__file__))
        self.wine = [os.path.join(scripts, "wine-run.sh"), wine_state]
        self.simgame = os.path.join(build, "bin", "simgame.exe")
        self.folder = folder
        self.env = dict(os.environ, LC_ALL="C")
        os.makedirs(folder, exist_ok=True)
        self.run(["--write-addrlib", "--addrlib-filler", str(entries)])

    def run(self, flags):
        settle_logs(self.wine[1])
        run = subprocess.run(self.wine + [self.simgame, "--no-messages"] + flags, cwd=self.folder, env=self.env,
                             capture_output=True, text=True)
        if "host: done" not in run.stdout:
            sys.exit(f"second-load-bench: simgame {' '.join(flags)} did not finish:\n{run.stdout}{run.stderr}")
        return run.stdout

    def copies(self, dll):
        """The DLL and a copy of it under another name, as two plug-ins."""
        second = os.path.join(self.folder, "Second-" + os.path.basename(dll))
        shutil.copy(dll, second)
        return ["--plugin", dll, "--plugin", second]


def numbers(match, what, output):
    if match is None:
        sys.exit(f"second-load-bench: no {what} in:\n{output}")
    return [float(x) for x in match.groups()]


def second_round(game, dll, floor_first):
    """One process: the second load and the floor, the floor right before or right after it."""
    output = game.run(game.copies(dll) + ["--time-plugin-load", "--time-load-floor-after", "1" if floor_first else "2"])
    loads = LOAD.findall(output)
    if len(loads) != 2:
        sys.exit(f"second-load-bench: expected two timed loads in:\n{output}")
    return [float(x) for x in loads[1]], numbers(FLOOR.search(output), "load floor", output)


def first_round(game, dll):
    """One process: the zero fill, the first load of the small library, then the floor."""
    output = game.run(["--plugin", dll, "--time-plugin-load", "--time-zero-fill", str(table_bytes(FIRST_ENTRIES)),
                       "--time-load-floor-after", "1"])
    load = numbers(LOAD.search(output), "timed load", output)
    return load, numbers(FLOOR.search(output), "load floor", output), numbers(FILL.search(output), "zero fill", output)[0]


def median_parts(rows, names):
    return ", ".join(f"{name} {statistics.median(column):.2f}" for name, column in zip(names, zip(*rows)))


def requests_between(trace, begin, end):
    """The requests the marking thread, and threads it started meanwhile, sent between two marks."""
    counts = collections.Counter()
    marker_thread = None
    threads = set()
    inside = False
    for line in trace:
        if not inside:
            if begin in line and REQUEST.match(line):
                inside = True
                marker_thread = line[:4]
                threads = {marker_thread}
            continue
        if end in line and line.startswith(marker_thread):
            return counts
        started = NEW_THREAD.match(line)
        if started and started.group(1) in threads:
            threads.add(started.group(2))
        request = REQUEST.match(line)
        if request and request.group(1) in threads:
            counts[request.group(2)] += 1
    return None


def count_round_trips(build, dll, folders):
    """Requests to Wine's server of each load and floor, from one traced process per goal, or why there are none."""
    state = os.path.join(build, "wine-server-trace")
    env = dict(os.environ, LC_ALL="C", WINEPREFIX=os.path.join(state, "prefix"))
    wineserver = "/usr/lib/wine/wineserver"
    scripts = os.path.dirname(os.path.abspath(__file__))
    # The prefix is made (or found) first, then only a server of this script's own serves it.
    subprocess.run([os.path.join(scripts, "wine-run.sh"), state, "cmd", "/c", "exit", "0"], env=env,
                   capture_output=True)
    subprocess.run([wineserver, "-k"], env=env, capture_output=True)
    subprocess.run([wineserver, "-w"], env=env, capture_output=True)
    results = {}
    with tempfile.TemporaryDirectory(prefix="velstrand-server-trace-") as traces:
        trace_path = os.path.join(traces, "server.log")
        # Appended to by the server alone; read only once it has ended.
        with open(trace_path, "ab") as trace_file:
            server = subprocess.Popen([wineserver, "-f", "-d1", "-p"], env=env, stdout=subprocess.DEVNULL,
                                      stderr=trace_file)
        try:
            # The system's services start with the first program and stay with the server: they get no
            # output of ours to hold open.
            subprocess.run([os.path.join(scripts, "wine-run.sh"), state, "cmd", "/c", "exit", "0"], env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            second = Game(build, state, folders[0], SECOND_ENTRIES)
            second.run(second.copies(dll) + ["--server-trace-marks", "--time-load-floor-after", "2"])
            first = Game(build, state, folders[1], FIRST_ENTRIES)
            first.run(["--plugin", dll, "--server-trace-marks", "--time-load-floor-after", "1"])
        finally:
            subprocess.run([wineserver, "-k"], env=env, capture_output=True)
            server.wait(timeout=30)
        with open(trace_path, encoding="utf-8", errors="replace") as trace_file:
            trace = trace_file.read().splitlines()
    # The first process's marks end where its floor ends; the second process's come after.
    split = next((i for i, line in enumerate(trace) if "simgame-mark: floor ends 2" in line), len(trace))
    second_trace, first_trace = trace[:split + 1], trace[split + 1:]
    marks = {
        "second plug-in's load": (second_trace, "load begins 2", "load ends 2"),
        "floor beside it": (second_trace, "floor begins 2", "floor ends 2"),
        f"first plug-in's load at {FIRST_ENTRIES:,} entries": (first_trace, "load begins 1", "load ends 1"),
        "floor after it": (first_trace, "floor begins 1", "floor ends 1"),
    }
    for name, (part, begin, end) in marks.items():
        results[name] = requests_between(part, f'"simgame-mark: {begin}"', f'"simgame-mark: {end}"')
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=16)
    parser.add_argument("--busy", action="store_true", help="a busy loop on every core during the timed rounds")
    parser.add_argument("--dll", action="append")
    arguments = parser.parse_args()
    if arguments.rounds < 8:
        sys.exit("second-load-bench: at least 8 rounds")
    build = os.path.abspath(arguments.build)
    dlls = [os.path.abspath(d) for d in arguments.dll or [os.path.join(build, "bin", "Velstrand.dll")]]
    wine_state = os.path.join(build, "wine")
    second = {dll: [] for dll in dlls}
    first = {dll: [] for dll in dlls}
    with tempfile.TemporaryDirectory(prefix="velstrand-second-load-bench-") as root:
        second_game = Game(build, wine_state, os.path.join(root, "second"), SECOND_ENTRIES)
        first_game = Game(build, wine_state, os.path.join(root, "first"), FIRST_ENTRIES)
        spinners = []
        if arguments.busy:
            spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                        for _ in range(os.cpu_count() or 1)]
        try:
            for round_number in range(arguments.rounds):
                for dll in in_turn(dlls, round_number):
                    second[dll].append(second_round(second_game, dll, round_number % 2 == 0))
                    first[dll].append(first_round(first_game, dll))
        finally:
            for spinner in spinners:
                spinner.kill()
                spinner.wait()
        trips = {dll: count_round_trips(build, dll, [os.path.join(root, "trace-second"),
                                                     os.path.join(root, "trace-first")]) for dll in dlls}

    print(f"a second plug-in's load and a first at {FIRST_ENTRIES:,} entries against what each must do, through the "
          f"simulated host: {arguments.rounds} rounds, one game process each{', every core busy' if arguments.busy else ''}")
    floor_parts = ["Documents folder", "log file", "library header", "mapping"]
    load_parts = ["library open", "file reads", "mapping", "log file"]
    for dll in dlls:
        if len(dlls) > 1:
            print(f"{dll}:")
        rounds = second[dll]
        print(f"second plug-in's load ({SECOND_ENTRIES:,} entries, the shared table found), the floor right before "
              f"it in one round and right after it in the next:")
        print("  " + milliseconds_line("second plug-in's SFSEPlugin_Load", [load[0] for load, _ in rounds]))
        print("    its calls: " + median_parts([load[1:] for load, _ in rounds], load_parts))
        print("  " + milliseconds_line("what it must do (the floor)", [floor[0] for _, floor in rounds]))
        print("    " + median_parts([floor[1:] for _, floor in rounds], floor_parts))
        print("  " + ratio_line("second plug-in's load / what it must do", [load[0] / floor[0] for load, floor in rounds],
                                GOAL))
        rounds = first[dll]
        print(f"first plug-in's load at {FIRST_ENTRIES:,} entries (table {table_bytes(FIRST_ENTRIES):,} bytes):")
        print("  " + milliseconds_line("first plug-in's SFSEPlugin_Load", [load[0] for load, _, _ in rounds]))
        print("    its calls: " + median_parts([load[1:] for load, _, _ in rounds], load_parts))
        print("  " + milliseconds_line("zero fill of a fresh mapping of the table's size", [f for _, _, f in rounds]))
        print("  " + milliseconds_line("what a load must do besides (the floor)", [floor[0] for _, floor, _ in rounds]))
        print("  " + ratio_line("first plug-in's load / (zero fill + what it must do)",
                                [load[0] / (fill + floor[0]) for load, floor, fill in rounds], GOAL))
        print("requests to Wine's server (one traced process; a diagnostic):")
        for name, counts in trips[dll].items():
            if counts is None:
                print(f"  {name}: its marks were not found in the trace")
                continue
            listed = ", ".join(f"{request} {n}" for request, n in counts.most_common())
            print(f"  {name}: {sum(counts.values())} ({listed})")


if __name__ == "__main__":
    main()
