#!/usr/bin/env python3
"""Starts pairs of game processes at the same moment in one game folder, each
with the real plug-in and a quit right after loading, the way a player who
starts the game twice (or a launcher that starts it again) does. Both processes
of a pair reach the shared address table at about the same time: the second may
find the table while the first is still filling it. Counts how many pairs
started and fixed their quit in both processes (exit code 0, "console: Bye."
on the timeline, no message box), and how many processes read a table of their
own instead of the shared one (a warning in their log). Prints figures only.

Usage: pair-start-bench.py BUILD_DIR [--pairs N] [--entries N] [--dll PATH]"""
import argparse
import glob
import os
import re
import subprocess
import tempfile

BYE = re.compile(r"^game: \[\+ *[\d.]+ ms\] console: Bye\.$", re.M)
END = re.compile(r"^game: \[\+ *[\d.]+ ms\] process end, exit code 0$", re.M)


def fixed(run):
    """Whether one process started, took the plug-in's quit and ended with exit code 0."""
    return (run.returncode == 0 and BYE.search(run.stdout) is not None and END.search(run.stdout) is not None
            and "messagebox:" not in run.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--pairs", type=int, default=20)
    parser.add_argument("--entries", type=int, default=1_000_000)
    parser.add_argument("--dll")
    arguments = parser.parse_args()
    build = os.path.abspath(arguments.build)
    dll = os.path.abspath(arguments.dll or os.path.join(build, "bin", "Velstrand.dll"))
    scripts = os.path.dirname(os.path.abspath(__file__))
    state = os.path.join(build, "wine")
    wine = [os.path.join(scripts, "wine-run.sh"), state]
    simgame = os.path.join(build, "bin", "simgame.exe")
    env = dict(os.environ, LC_ALL="C")
    prefix = dict(env, WINEPREFIX=os.path.join(state, "prefix"))
    # One wineserver for the whole run, so that no process of a pair starts it.
    # (The server outlives these calls: it must not hold a pipe of ours.)
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    subprocess.run(wine + ["cmd", "/c", "exit", "0"], env=env, **quiet)
    subprocess.run(["/usr/lib/wine/wineserver", "-p60"], env=prefix, **quiet)
    both = 0
    processes = 0
    own_tables = 0
    with tempfile.TemporaryDirectory(prefix="velstrand-pair-bench-") as game:
        subprocess.run(wine + [simgame, "--write-addrlib", "--addrlib-filler", str(arguments.entries),
                               "--no-messages"], cwd=game, env=env, check=True, capture_output=True)
        command = wine + [simgame, "--plugin", dll, "--quit-after", "0", "--log-name"]
        for number in range(arguments.pairs):
            logs = [f"Velstrand-pair-bench-{number}-{side}" for side in "ab"]
            pair = [subprocess.Popen(command + [log], cwd=game, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True) for log in logs]
            runs = []
            for process in pair:
                stdout, _ = process.communicate()
                runs.append(subprocess.CompletedProcess(process.args, process.returncode, stdout))
            started = sum(fixed(run) for run in runs)
            processes += started
            both += started == 2
            for log in logs:
                for path in glob.glob(os.path.join(state, "home", "**", "SFSE", "Logs", log + ".log"), recursive=True):
                    with open(path, encoding="utf-8", errors="replace") as text:
                        own_tables += "] [W] the shared address table " in text.read()
                    os.remove(path)
    print(f"pairs of game processes started 0 ms apart in one folder, {arguments.entries + 5:,} entries in the "
          f"address library: {arguments.pairs}")
    print(f"pairs in which both started and fixed the quit: {both} of {arguments.pairs}")
    print(f"processes that started and fixed the quit: {processes} of {2 * arguments.pairs}")
    print(f"processes that read a table of their own instead of the shared one: {own_tables} of {2 * arguments.pairs}")


main()
