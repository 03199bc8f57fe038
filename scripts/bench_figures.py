"""The figures of a benchmark's output, as its record keeps them: every line of
the form bench_verdict.py prints ("NAME: 1.23 ms (1.01-1.50)", "NAME: 1.02x
(rounds 0.98-1.10, 8 rounds)"), a file's size ("NAME (1,234 bytes): ..." or
"NAME: 1,234 bytes") and the demo's quit figures ("as shipped: 3003.5 ms",
"14.9x faster"). A figure's key is its headers and its name joined by "|": a
header is a line that ends in ':' (cut before its first " (" or ", "); one with
no space at the left margin (a build's label), or one of "== ", starts a new
group. A name seen
on several lines with one value each (the demo run again) is the median of
those values, with their spread."""
import re
import statistics

SPREAD = re.compile(r"^(?P<name>.+?): (?P<median>[\d.]+) ?(?P<unit>ms|x) \((?:rounds )?(?P<low>[\d.]+)-"
                    r"(?P<high>[\d.]+)[,)]")
SIZE = re.compile(r"^(?P<name>.+?)(?: \((?P<bytes>[\d,]+) bytes\))?$")
BYTES = re.compile(r"^(?P<name>.+?): (?P<bytes>[\d,]+) bytes$")
SINGLE = re.compile(r"^(?P<name>[^:]+): +(?P<value>[\d.]+) (?P<unit>ms)$")
TIMES = re.compile(r"^(?P<value>[\d.]+)x (?P<name>faster)$")


def figure(median, low, high, unit):
    return {"median": median, "min": low, "max": high, "unit": unit}


def parse_figures(output):
    figures = {}
    samples = {}
    stack = []  # (indent, header)

    def key(name):
        return "|".join([header for _, header in stack] + [name])

    def sample(name, value, unit):
        samples.setdefault(key(name), (unit, []))[1].append(value)

    for line in output.splitlines():
        text = line.strip()
        indent = len(line) - len(line.lstrip())
        if match := SPREAD.match(text):
            name = match.group("name")
            size = SIZE.match(name)
            if size.group("bytes"):
                name = size.group("name")
                figures[key(name + " file size")] = figure(*[int(size.group("bytes").replace(",", ""))] * 3, "bytes")
            figures[key(name)] = figure(float(match.group("median")), float(match.group("low")),
                                        float(match.group("high")), match.group("unit"))
        elif match := BYTES.match(text):
            sample(match.group("name"), int(match.group("bytes").replace(",", "")), "bytes")
        elif match := SINGLE.match(text):
            sample(match.group("name"), float(match.group("value")), match.group("unit"))
        elif match := TIMES.match(text):
            sample(match.group("name"), float(match.group("value")), "x")
        elif text.startswith("== "):
            stack = [(0, text[3:])]
        elif text.endswith(":") and not text.startswith(("host:", "game:")):
            header = re.split(r" \(|, ", text[:-1], maxsplit=1)[0]
            if indent == 0 and " " not in header:
                stack = []
            else:
                stack = [(level, name) for level, name in stack if level < indent or
                         (level == 0 and " " not in name)]
            stack.append((indent, header))
    for name, (unit, values) in samples.items():
        figures[name] = figure(statistics.median(values), min(values), max(values), unit)
    return figures
