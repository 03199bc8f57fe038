#!/usr/bin/env python3
"""The README's example of the installed line is the line the build writes: the
simulated game loads the plug-in with its own library and a log of its own, and
the line in the log must read as the README's, but for the build's date and
commit, which change with every commit.

Usage: readme-example-line.py WINE_RUN WINE_STATE SIMGAME DLL README"""
import os
import re
import subprocess
import sys
import tempfile

BUILD = re.compile(r"built (?:\d{4}-\d\d-\d\d|unknown), commit (?:[0-9a-f]{7,}|unknown)")
LOG_NAME = "readme-example-line"


def main():
    wine_run, wine_state, simgame, dll, readme = (os.path.abspath(path) for path in sys.argv[1:6])
    text = re.sub(r"\s+", " ", open(readme, encoding="utf-8").read())
    example = re.search(r"`(the quit fix is installed at [^`]*)`", text)
    if example is None:
        sys.exit(f"{readme}: no example of the installed line")
    env = dict(os.environ, LC_ALL="C")
    log = os.path.join(wine_state, "home", "My Games", "Starfield", "SFSE", "Logs", LOG_NAME + ".log")
    with tempfile.TemporaryDirectory(prefix="velstrand-readme-line-") as game:
        for flags in (["--write-addrlib", "--no-messages"], ["--plugin", dll, "--log-name", LOG_NAME]):
            run = subprocess.run([wine_run, wine_state, simgame] + flags, cwd=game, env=env, capture_output=True,
                                 text=True)
            if "host: done" not in run.stdout:
                sys.exit(f"simgame {' '.join(flags)} did not finish:\n{run.stdout}{run.stderr}")
    written = [line.split("] ", 3)[-1] for line in open(log, encoding="utf-8").read().splitlines()
               if "the quit fix is installed at" in line]
    if len(written) != 1:
        sys.exit(f"{log}: {len(written)} installed lines")
    shown, built = (BUILD.sub("built <date>, commit <commit>", line) for line in (example.group(1), written[0]))
    if shown != built:
        sys.exit(f"the README's installed line is not what the build writes:\n  README: {example.group(1)}\n"
                 f"  build:  {written[0]}")
    print(f"the README's installed line is what the build writes: {written[0]}")


main()
