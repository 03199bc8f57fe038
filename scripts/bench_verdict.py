"""Verdicts of the benchmarks: a goal met or not by the median of per-round
ratios, so that a busy moment, which slows both sides of a round alike, moves
the verdict as little as it can. Every round runs both sides, interleaved."""
import os
import statistics
import subprocess


def ratio_line(name, ratios, goal):
    """One line: the median of the per-round ratios, their spread, the goal and
    whether it is met. `ratios` are one per round, each this side over its floor."""
    median = statistics.median(ratios)
    verdict = "met" if median <= goal else "NOT MET"
    return (f"{name}: {median:.2f}x (rounds {min(ratios):.2f}-{max(ratios):.2f}, {len(ratios)} rounds), "
            f"goal at most {goal:.2f}x: {verdict}")


def milliseconds_line(name, values):
    """One line: the median of a figure in milliseconds, with its spread."""
    return f"{name}: {statistics.median(values):.2f} ms ({min(values):.2f}-{max(values):.2f})"


def in_turn(sides, round_number):
    """The sides a round runs, in the given order in even rounds and the other way
    round in odd ones (A B, then B A), so that neither always runs first."""
    return list(sides) if round_number % 2 == 0 else list(sides)[::-1]


def simulated_game(build):
    """How a benchmark runs a build's simulated game: under Wine with the build's
    own prefix, its output read untranslated. (wine command, simgame.exe, environment)"""
    scripts = os.path.dirname(os.path.abspath(__file__))
    wine = [os.path.join(scripts, "wine-run.sh"), os.path.join(build, "wine")]
    return wine, os.path.join(build, "bin", "simgame.exe"), dict(os.environ, LC_ALL="C")


def game_folder(path, entries, wine, simgame, env):
    """Makes the folder a game runs in, with an address library of `entries` filler entries; returns it."""
    os.mkdir(path)
    subprocess.run(wine + [simgame, "--write-addrlib", "--addrlib-filler", str(entries), "--no-messages"],
                   cwd=path, env=env, check=True, capture_output=True)
    return path
