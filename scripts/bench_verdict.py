"""Verdicts of the benchmarks: a goal met or not by the median of per-round
ratios, so that a busy moment, which slows both sides of a round alike, moves
the verdict as little as it can. Every round runs both sides, interleaved."""
import statistics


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
