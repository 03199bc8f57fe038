#!/usr/bin/env python3
"""Checks the player guide's table of message boxes against the code: every
message the plug-in can end the game with has a row, and every row belongs to
such a message. A row shows the box text's first line as the player sees it,
with a word in angle brackets where the game fills in a value.

It also checks the plain text that packaging makes of the guide and of the
changelog (README.txt and CHANGELOG.txt): no line wider than 100 columns, and
every message row's box text whole on a line of its own.

usage: check-player-guide.py GUIDE SOURCE_FOLDER CHANGELOG
"""
import importlib.util
import pathlib
import re
import sys

STRING = r'"(?:[^"\\]|\\.)*"'
CONSTANT = re.compile(r"constexpr const char\* (\w+)\s*=\s*((?:" + STRING + r"\s*)+);")
REPORT = re.compile(r"report_fatal\(\s*(?:fmt::format\(\s*)?(\w+|" + STRING + r")")


def unquote(literals: str) -> str:
    pieces = re.findall(STRING, literals)
    return "".join(bytes(p[1:-1], "utf-8").decode("unicode_escape").encode("latin-1").decode("utf-8") for p in pieces)


def messages(source: pathlib.Path) -> set[str]:
    found = set()
    for file in sorted(source.rglob("*.cpp")):
        # The report's own definition takes a parameter, not a message.
        text = re.sub(r"void report_fatal\([^)]*\)", "", file.read_text(encoding="utf-8"))
        constants = {name: unquote(value) for name, value in CONSTANT.findall(text)}
        for argument in REPORT.findall(text):
            if argument.startswith('"'):
                found.add(unquote(argument))
            elif argument in constants:
                found.add(constants[argument])
            else:
                sys.exit(f"{file}: report_fatal({argument}) names no message constant of its file")
    return found


def first_line_pattern(message: str) -> re.Pattern:
    # Each field ("{}", "{:08X}") becomes a word in angle brackets in the guide.
    pieces = re.split(r"\{[^}]*\}", message.split("\n")[0].strip())
    return re.compile("^" + r"<[^>]+>".join(re.escape(p) for p in pieces) + "$")


def rows(guide: pathlib.Path) -> list[str]:
    table = guide.read_text(encoding="utf-8").split("## Message boxes", 1)[1]
    found = []
    for line in table.splitlines():
        cells = line.split("|")
        if len(cells) > 3 and cells[1].strip().startswith("`"):
            found.append(cells[1].strip().strip("`").strip())
    return found


def as_text(markdown: pathlib.Path) -> list[str]:
    spec = importlib.util.spec_from_file_location("guide_to_text", pathlib.Path(__file__).with_name("guide-to-text.py"))
    converter = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(converter)
    return converter.convert(markdown.read_text(encoding="utf-8")).split("\r\n")


def main() -> int:
    guide, source, changelog = map(pathlib.Path, sys.argv[1:4])
    code = messages(source)
    shown = rows(guide)
    failures = []
    for document in (guide, changelog):
        for number, line in enumerate(as_text(document), 1):
            if len(line) > 100:
                failures.append(f"line {number} of its text is {len(line)} columns wide: {line!r}")
    text_lines = set(as_text(guide))
    for row in shown:
        if row not in text_lines:
            failures.append(f"the text has no line that is the box text {row!r}")
    for message in sorted(code):
        if not any(first_line_pattern(message).match(row) for row in shown):
            failures.append(f"no row for the message {message!r}")
    for row in shown:
        if not any(first_line_pattern(message).match(row) for message in code):
            failures.append(f"the row {row!r} matches no message of the code")
    for failure in failures:
        print(f"{guide}: {failure}")
    print(f"{len(code)} messages, {len(shown)} rows: {'ok' if not failures else 'out of step'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
