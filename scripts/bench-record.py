#!/usr/bin/env python3
"""Runs a benchmark and keeps what it printed as a record of bench/records/: the
command, the commits compared, the machine's load average and core count before
and after the run, the output, and every figure line of the output with its
median and spread (min-max), as the project's benchmarks print them
(scripts/bench_verdict.py) or as the demo prints its quits.

A figure's key is the headers above its line and its name, joined by " / ";
--label PATH=NAME writes NAME for PATH in the keys and the kept output, so that
two builds of the plug-in read as "release" and "measured".

Usage: bench-record.py RECORD.json --release COMMIT --measured COMMIT
           [--label PATH=NAME]... [--note TEXT] -- COMMAND..."""
import argparse
import datetime
import json
import os
import shlex
import subprocess
import sys

from bench_figures import parse_figures


def machine():
    with open("/proc/loadavg", encoding="ascii") as loadavg:
        one, five, fifteen = (float(x) for x in loadavg.read().split()[:3])
    return {"load_average_1_5_15_min": [one, five, fifteen], "cores": os.cpu_count()}


def full_commit(commit):
    return subprocess.run(["git", "rev-parse", "--short=7", commit + "^{commit}"], check=True, capture_output=True,
                          text=True, env=dict(os.environ, LC_ALL="C")).stdout.strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("record")
    parser.add_argument("--release", required=True, help="the previous release entry's commit")
    parser.add_argument("--measured", required=True, help="the commit measured")
    parser.add_argument("--label", action="append", default=[])
    parser.add_argument("--note", default="")
    if "--" not in sys.argv:
        parser.error("no command after --")
    split = sys.argv.index("--")
    arguments = parser.parse_args(sys.argv[1:split])
    command = sys.argv[split + 1:]
    if not command:
        parser.error("no command after --")
    before = machine()
    started = datetime.datetime.now(datetime.timezone.utc)
    run = subprocess.run(command, capture_output=True, text=True, env=dict(os.environ, LC_ALL="C"))
    after = machine()
    output = run.stdout + run.stderr
    shown = shlex.join(command)
    for label in arguments.label:
        path, name = label.split("=", 1)
        output = output.replace(os.path.abspath(path), name).replace(path, name)
        shown = shown.replace(os.path.abspath(path), name).replace(path, name)
    if run.returncode != 0:
        sys.exit(f"bench-record: the command failed with {run.returncode}:\n{output}")
    figures = parse_figures(output)
    if not figures:
        sys.exit(f"bench-record: no figure in the output:\n{output}")
    record = {
        "command": shown,
        "commits": {"release": full_commit(arguments.release), "measured": full_commit(arguments.measured)},
        "note": arguments.note,
        "started_utc": started.strftime("%Y-%m-%dT%H:%M:%SZ"),
        "machine_before": before,
        "machine_after": after,
        "figures": figures,
        "output": output.splitlines(),
    }
    with open(arguments.record, "w", encoding="utf-8") as out:
        json.dump(record, out, indent=1, ensure_ascii=False)
        out.write("\n")
    print(f"{arguments.record}: {len(figures)} figures")


if __name__ == "__main__":
    main()
