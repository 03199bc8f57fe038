#!/usr/bin/env python3
"""Cases of scripts/check-figures.py on a small tree of its own: each case
changes one thing of a tree the check passes and names the problem it must
report (None: it must still pass).

Usage: check-figures-cases.py CHECK_FIGURES_PY"""
import importlib.util
import json
import os
import sys
import tempfile

spec = importlib.util.spec_from_file_location("check_figures", sys.argv[1])
check_figures = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_figures)

OUTPUT = ["release:", "1,000,000 entries:", "  first load: 20.46 ms (19.90-23.10)",
          "measured:", "1,000,000 entries:", "  first load: 12.44 ms (12.01-13.52)"]
CHANGELOG = """# Changelog

## [Unreleased]

Figures measured at commit 2222222 against 4.1.0.0 at commit 1111111.

- A load takes 12.4 ms instead of 20.5 ms (12.0–13.5 ms).

## [4.1.0.0] - 2026-12-30

- Quitting takes 200 ms; `make fuzz` runs for `300 s`.
"""


def tree(root, changelog=CHANGELOG, output=OUTPUT, figures=None, quotes=None, code="exit_delay{200}",
         load="1.0"):
    os.makedirs(os.path.join(root, "bench", "records"))
    os.makedirs(os.path.join(root, "docs"))
    os.makedirs(os.path.join(root, "src"))
    files = {
        "CHANGELOG.md": changelog,
        "README.md": "Nothing measured here but `12 ms` in code.\n\n```\n3 s\n```\n\n"
                     f"One run (`bench/records/load.json`, 15 cores,\nload average about {load}).\n",
        "docs/guide.md": "Quit, and 200 ms later the game is gone.\n",
        "src/QuitFix.cpp": code,
        "bench/constants.json": json.dumps([{"figures": ["200 ms"], "where": "src/QuitFix.cpp",
                                             "holds": "exit_delay{200}", "why": "the wait"}]),
        "bench/quotes.json": json.dumps(quotes if quotes is not None else [
            {"file": "CHANGELOG.md", "text": "12.4 ms instead of 20.5 ms (12.0–13.5 ms)",
             "figures": ["load#measured|1,000,000 entries|first load", "load#release|1,000,000 entries|first load",
                         "load#measured|1,000,000 entries|first load@min",
                         "load#measured|1,000,000 entries|first load@max"]}]),
        "bench/records/load.json": json.dumps({
            "command": "python3 scripts/load-bench.py build --dll A --dll B",
            "commits": {"release": "1111111", "measured": "2222222"},
            "machine_before": {"load_average_1_5_15_min": [1.0, 1.0, 1.0], "cores": 15},
            "figures": figures if figures is not None else check_figures.parse_figures("\n".join(output)),
            "output": output}),
    }
    for name, text in files.items():
        with open(os.path.join(root, name), "w", encoding="utf-8") as out:
            out.write(text)


CASES = [
    ("the tree as made", {}, None),
    ("a figure with neither record nor constant",
     {"changelog": CHANGELOG + "- Now 3 % smaller.\n"}, "3 % has no record"),
    ("numbers that share one unit",
     {"changelog": CHANGELOG + "- Layouts of 34, 40 and 41 bytes.\n"}, "34, 40 and 41 bytes has no record"),
    ("a unit under another name",
     {"changelog": CHANGELOG + "- Now 12 milliseconds.\n"}, "12 milliseconds has no record"),
    ("a unit the record does not write",
     {"changelog": CHANGELOG + "- Now 300 ns.\n"}, "300 ns has no record"),
    ("a ratio written before its number",
     {"changelog": CHANGELOG + "- Now ×3 faster.\n"}, "×3 has no record"),
    ("a number without its leading zero",
     {"changelog": CHANGELOG + "- Now .5 s sooner.\n"}, ".5 s has no record"),
    ("a record figure quoted under another name of its unit",
     {"changelog": CHANGELOG.replace("12.4 ms instead of 20.5 ms (12.0–13.5 ms)",
                                     "12.4 milliseconds instead of 20.5 ms (12.0–13.5 ms)"),
      "quotes": [{"file": "CHANGELOG.md", "text": "12.4 milliseconds instead of 20.5 ms (12.0–13.5 ms)",
                  "figures": ["load#measured|1,000,000 entries|first load", "load#release|1,000,000 entries|first load",
                              "load#measured|1,000,000 entries|first load@min",
                              "load#measured|1,000,000 entries|first load@max"]}]}, None),
    ("a run's load average its record does not give", {"load": "1.3"}, "load average of 1.0"),
    ("a figure its record rounds otherwise",
     {"changelog": CHANGELOG.replace("12.4 ms instead", "12.5 ms instead"),
      "quotes": [{"file": "CHANGELOG.md", "text": "12.5 ms instead of 20.5 ms",
                  "figures": ["load#measured|1,000,000 entries|first load",
                              "load#release|1,000,000 entries|first load"]},
                 {"file": "CHANGELOG.md", "text": "(12.0–13.5 ms)",
                  "figures": ["load#measured|1,000,000 entries|first load@min",
                              "load#measured|1,000,000 entries|first load@max"]}]},
     "12.5 ms, but its record load#measured|1,000,000 entries|first load says 12.44 ms"),
    ("a quote no longer in the text",
     {"changelog": CHANGELOG.replace("instead of", "rather than")}, "not in the text"),
    ("a quote naming a figure no record has",
     {"quotes": [{"file": "CHANGELOG.md", "text": "12.4 ms instead of 20.5 ms (12.0–13.5 ms)",
                  "figures": ["load#measured|2,000,000 entries|first load"] * 4}]}, "no record figure"),
    ("a record whose figures its output does not give",
     {"figures": {"measured|1,000,000 entries|first load": {"median": 12.4, "min": 12.0, "max": 13.5,
                                                             "unit": "ms"}}}, "not those its output gives"),
    ("a constant the code no longer holds", {"code": "exit_delay{250}"}, "does not hold"),
    ("an entry naming other commits than its records",
     {"changelog": CHANGELOG.replace("commit 2222222", "commit 3333333")}, "but bench/records/load.json compared"),
    ("an entry naming no commit",
     {"changelog": CHANGELOG.replace("Figures measured at", "Measured at")}, "names no commit"),
]


def main():
    failed = 0
    for name, changes, expected in CASES:
        with tempfile.TemporaryDirectory(prefix="velstrand-figures-") as root:
            tree(root, **changes)
            problems = check_figures.check(root)
        if expected is None:
            right = not problems
        else:
            right = any(expected in problem for problem in problems)
        if not right:
            failed += 1
            print(f"FAILED {name}: expected {expected!r}, the check said {problems}")
    print(f"{len(CASES) - failed} passed, {failed} failed")
    sys.exit(1 if failed else 0)


main()
