#!/usr/bin/env python3
"""Holds every figure of the changelog, the README and docs/*.md to a recorded
benchmark run. A figure is a number with a unit (ms, µs, ns, s, minutes, hours,
days under their other names too, %, percent, x, × before or after, times,
bytes, kB, KB, MB, GB, KiB, MiB, GiB), or a range of two, outside code
blocks and code spans; numbers that share one unit ("34, 40 and 41 bytes") are
one figure. Each must lie in a quote of bench/quotes.json, whose
numbers, in order, name the record figures they come from ("RECORD#KEY" for the
median, "@min" or "@max" after it for the spread's ends) and equal them as
rounded in the text; or be a constant of the design in bench/constants.json,
whose entry names the file of the code that holds it, the text there (which
must still be there) and why it is no measurement.

Each record of bench/records/ must hold its command, the two commits it
compared, the machine's load average and core count, its output, and the
figures that output gives (scripts/bench_figures.py reads them again). A
changelog entry whose figures come from records names, in a line "Figures
measured at commit M against ... commit R", the commits of those records.

Usage: check-figures.py ROOT [--list]"""
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_figures import parse_figures  # noqa: E402

NUMBER = r"(?:\d[\d,]*(?:\.\d+)?|\.\d+)"  # ".5 s" too
# Longer names first, so that "milliseconds" is not read as "m" and the rest left over.
UNIT = (r"milliseconds|millisecond|msec|ms|microseconds|microsecond|µs|μs|us|nanoseconds|nanosecond|ns|"
        r"seconds|second|secs|sec|s|minutes|minute|mins|min|hours|hour|days|day|"
        r"%|percent|x|×|times|bytes|byte|kB|KB|MB|GB|KiB|MiB|GiB|kilobytes|megabytes|gigabytes")
# The same unit under its other names, as the records write it.
CANONICAL = {"milliseconds": "ms", "millisecond": "ms", "msec": "ms", "μs": "µs", "us": "µs",
             "microseconds": "µs", "microsecond": "µs", "nanoseconds": "ns", "nanosecond": "ns",
             "seconds": "s", "second": "s", "secs": "s", "sec": "s", "×": "x", "times": "x",
             "percent": "%", "byte": "bytes"}
# One number, a range of two, or a list that shares its unit ("34, 40 and 41 bytes", "0.47 + 0.94 ms").
# A ratio may also be written before its number ("×3").
FIGURE = re.compile(rf"(?<![\w.,+])×{NUMBER}(?![\w.])|(?<![\w.,+]){NUMBER}(?:(?:, | and | or | \+ | ?[–-] ?| to ){NUMBER})*(?: |-)?(?:{UNIT})(?![\w])")
ONE_NUMBER = re.compile(NUMBER)
MEASURED = re.compile(r"Figures measured at commit (?P<measured>[0-9a-f]{7,}) against .*? commit "
                      r"(?P<release>[0-9a-f]{7,})")


def prose(text):
    """The text with code blocks and code spans blanked and every run of white space one space; the
    blanking keeps a figure from joining the words around a span."""
    text = re.sub(r"^```.*?^```", " ", text, flags=re.M | re.S)
    text = re.sub(r"`[^`\n]*`", " [code] ", text)
    return re.sub(r"\s+", " ", text)


def figures_in(text):
    return [(m.start(), m.end(), m.group(0)) for m in FIGURE.finditer(text)]


def number_value(text):
    return float(text.replace(",", ""))


def decimals(text):
    return len(text.split(".")[1]) if "." in text else 0


def unit_of(figure):
    return "×" if figure.startswith("×") else re.search(rf"(?:{UNIT})$", figure).group(0)


SCALE = {("ms", "s"): 1e-3, ("ms", "µs"): 1e3}


def converted(value, record_unit, text_unit):
    record_unit, text_unit = CANONICAL.get(record_unit, record_unit), CANONICAL.get(text_unit, text_unit)
    if record_unit == text_unit:
        return value
    factor = SCALE.get((record_unit, text_unit))
    return None if factor is None else value * factor


def load_records(folder, problems):
    records = {}
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".json"):
            continue
        path = os.path.join(folder, name)
        with open(path, encoding="utf-8") as stream:
            record = json.load(stream)
        where = f"bench/records/{name}"
        for field in ("command", "commits", "machine_before", "figures", "output"):
            if not record.get(field):
                problems.append(f"{where}: no {field}")
        commits = record.get("commits", {})
        if not commits.get("release") or not commits.get("measured"):
            problems.append(f"{where}: the two commits compared (release, measured) are not both named")
        machine = record.get("machine_before", {})
        if "cores" not in machine or "load_average_1_5_15_min" not in machine:
            problems.append(f"{where}: no load average and core count")
        if parse_figures("\n".join(record.get("output", []))) != record.get("figures"):
            problems.append(f"{where}: its figures are not those its output gives")
        records[name[:-len(".json")]] = record
    return records


def record_value(reference, records, problems, where):
    name, _, rest = reference.partition("#")
    key, _, end = rest.partition("@")
    figure = records.get(name, {}).get("figures", {}).get(key)
    if figure is None:
        problems.append(f"{where}: no record figure {reference}")
        return None, None
    return figure[end or "median"], figure["unit"]


def check(root, listing=False):
    problems = []
    bench = os.path.join(root, "bench")
    records = load_records(os.path.join(bench, "records"), problems)
    with open(os.path.join(bench, "quotes.json"), encoding="utf-8") as stream:
        quotes = json.load(stream)
    with open(os.path.join(bench, "constants.json"), encoding="utf-8") as stream:
        constants = json.load(stream)
    for constant in constants:
        source = os.path.join(root, constant["where"])
        if not os.path.isfile(source) or constant["holds"] not in open(source, encoding="utf-8").read():
            problems.append(f"bench/constants.json: {', '.join(constant['figures'])}: {constant['where']} does not "
                            f"hold {constant['holds']!r}")
    allowed = {figure for constant in constants for figure in constant["figures"]}
    documents = ["CHANGELOG.md", "README.md"] + sorted(
        os.path.join("docs", name) for name in os.listdir(os.path.join(root, "docs")) if name.endswith(".md"))
    for document in documents:
        with open(os.path.join(root, document), encoding="utf-8") as stream:
            text = prose(stream.read())
        covered = []
        for quote in (q for q in quotes if q["file"] == document):
            where = f"{document}: \"{quote['text']}\""
            spans = [m.start() for m in re.finditer(re.escape(quote["text"]), text)]
            if not spans:
                problems.append(f"{where}: not in the text")
                continue
            numbers = [(number.rstrip(","), unit_of(figure)) for _, _, figure in figures_in(quote["text"])
                       for number in ONE_NUMBER.findall(figure)]
            if len(numbers) != len(quote["figures"]):
                problems.append(f"{where}: {len(numbers)} numbers, {len(quote['figures'])} record figures named")
                continue
            for (number, unit), reference in zip(numbers, quote["figures"]):
                value, record_unit = record_value(reference, records, problems, where)
                if value is None:
                    continue
                shown = converted(value, record_unit, unit)
                if shown is None:
                    problems.append(f"{where}: {number} {unit} from {reference}, which is in {record_unit}")
                elif round(shown, decimals(number)) != number_value(number):
                    problems.append(f"{where}: {number} {unit}, but its record {reference} says {shown:g} {unit}")
            covered += [(start, start + len(quote["text"])) for start in spans]
        for start, end, figure in figures_in(text):
            if listing:
                print(f"{document}: {figure}")
            if figure in allowed:
                continue
            if not any(begin <= start and end <= finish for begin, finish in covered):
                context = text[max(0, start - 50):end + 20]
                problems.append(f"{document}: {figure} has no record and is no listed constant: ...{context}...")
    check_entries(root, quotes, records, problems)
    check_machines(root, documents, records, problems)
    return problems


MACHINE = re.compile(r"`bench/records/(?P<record>[\w.-]+)\.json`, (?P<cores>\d+) cores, load average about "
                     r"(?P<load>\d+(?:\.\d+)?)")


def check_machines(root, documents, records, problems):
    """A run's machine, as a document gives it ("`bench/records/R.json`, 15 cores, load average about
    1.4"), is the one its record names before the run: its cores and its one-minute load average,
    rounded as in the text."""
    for document in documents:
        with open(os.path.join(root, document), encoding="utf-8") as stream:
            text = re.sub(r"\s+", " ", stream.read())
        for m in MACHINE.finditer(text):
            machine = records.get(m["record"], {}).get("machine_before", {})
            load = machine.get("load_average_1_5_15_min", [None])[0]
            if machine.get("cores") != int(m["cores"]) or load is None or \
                    round(load, decimals(m["load"])) != number_value(m["load"]):
                problems.append(f"{document}: {m.group(0)}, but the record's machine had {machine.get('cores')} "
                                f"cores and a load average of {load}")


def check_entries(root, quotes, records, problems):
    """Each changelog entry quoting records names the commits those records compared."""
    with open(os.path.join(root, "CHANGELOG.md"), encoding="utf-8") as stream:
        text = prose(stream.read())
    sections = re.split(r"(?=## \[)", text)
    for section in sections[1:]:
        name = section[4:section.index("]")]
        used = {reference.partition("#")[0] for quote in quotes if quote["file"] == "CHANGELOG.md"
                and quote["text"] in section for reference in quote["figures"]}
        if not used:
            continue
        named = MEASURED.search(section)
        if named is None:
            problems.append(f"CHANGELOG.md [{name}]: its figures come from records, but it names no commit: "
                            f"\"Figures measured at commit M against ... commit R\"")
            continue
        for record in sorted(used):
            commits = records.get(record, {}).get("commits", {})
            if (commits.get("measured"), commits.get("release")) != (named["measured"], named["release"]):
                problems.append(f"CHANGELOG.md [{name}]: names commit {named['measured']} against "
                                f"{named['release']}, but bench/records/{record}.json compared "
                                f"{commits.get('measured')} against {commits.get('release')}")


def main():
    root = sys.argv[1]
    problems = check(root, "--list" in sys.argv[2:])
    for problem in problems:
        print(problem)
    if problems:
        sys.exit(f"check-figures: {len(problems)} problems")
    print("check-figures: every figure has its record or is a constant of the design")


if __name__ == "__main__":
    main()
