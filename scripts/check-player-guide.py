#!/usr/bin/env python3
"""Checks the player guide against the code.

Every line the plug-in can write at warning level and above has a row in the
guide's table of log lines (section "The log"), and every message it can end the
game with has a row in the table of message boxes (section "Message boxes");
every row of either table belongs to a message of the code. The messages are
read from the code's templates: the format strings of SFSE::log::write and the
messages of report_fatal, as C++ string literals (adjacent literals joined, raw
literals too), in the call itself or in a constant that the call names.

A row's first cell is a code span: for a log line, its level letter in brackets
and the message ("[W] the shared address table <name> is not used: ..."); for a
box, the first line of its text. A word in angle brackets stands where the code
fills in a value ("{}", "{:08X}"); in a log line's row, "..." stands for any
text, so that a long line can be shown by its start. Each message needs a row
that fits it and no other message, so that two messages that start alike are
both explained; a log row's letter must be the level the code writes it at.

Neither the guide nor the changelog names a line of a source file
("ID.cpp(127)"): such an example goes stale with every edit. The plain text that
packaging makes of both (README.txt and CHANGELOG.txt) has no line wider than
100 columns, and every row's first cell whole on a line of its own.

usage: check-player-guide.py GUIDE SOURCE_FOLDER CHANGELOG [SOURCE_FOLDER...]
"""
import importlib.util
import json
import pathlib
import re
import sys

# One C++ string literal: ordinary, with its escapes, or raw, R"delim(...)delim";
# either with an encoding prefix.
PREFIX = r"(?:u8|u|U|L)?"
LITERAL = re.compile(PREFIX + r'(?:R"(?P<delim>[^ ()\\"]{0,16})\((?P<raw>.*?)\)(?P=delim)"'
                     r'|"(?P<plain>(?:[^"\\\n]|\\.)*)")', re.S)
# A run of adjacent literals (each one is read again through LITERAL).
LITERALS = r'(?:' + PREFIX + r'(?:R"[^ ()\\"]{0,16}\(.*?\)[^ ()\\"]{0,16}"|"(?:[^"\\\n]|\\.)*")\s*)+'
NAME = r"[A-Za-z_]\w*"
MESSAGE = r"(" + NAME + r"|" + LITERALS + r")"
CONSTANT = re.compile(
    r"\bconstexpr\s+(?:const\s+char\s*\*\s*(?:const\s+)?|char\s+const\s*\*\s*(?:const\s+)?|const\s+char\s+|"
    r"char\s+|std::string_view\s+|auto\s+)(" + NAME + r")\s*(?:\[\s*\])?\s*=\s*(" + LITERALS + r")\s*;", re.S)
LEVEL = r"(?:SFSE::)?(?:log::)?level::(\w+)"
NOT_A_MEMBER = r"(?<![\w.>:])"
# The log call, qualified or from inside the log's namespace, and the message it takes.
WRITE = re.compile(NOT_A_MEMBER + r"(?:(?:::)?(?:SFSE::)?log::)?write\s*[({]\s*(?:::)?" + LEVEL + r"\s*,\s*" + MESSAGE,
                   re.S)
# A qualified log call whose level the code does not spell out: its message can't be judged.
UNREAD_WRITE = re.compile(NOT_A_MEMBER + r"(?:::)?(?:SFSE::)?log::write\s*[({]\s*(?!(?:::)?" + LEVEL + r")")
# Ways to log that the check can't follow: the raw record writer, a namespace
# alias for the log, and a qualified write that is no call the check reads.
HIDDEN_WRITE = re.compile(r"\bwrite_record\s*\(|\bnamespace\s+\w+\s*=\s*(?:::)?(?:SFSE::)?log\b|"
                          r"\w+::write\s*[({]")
REPORT = re.compile(NOT_A_MEMBER + r"(?:SFSE::)?report_fatal\s*\(\s*(?:fmt::format\s*\(\s*)?" + MESSAGE, re.S)
UNREAD_REPORT = re.compile(NOT_A_MEMBER + r"(?:SFSE::)?report_fatal\s*\(")
# Logging at warning and above that goes around SFSE::log::write; the fatal report
# writes its own critical line (the message it is given).
DIRECT = re.compile(r"\bspdlog::(?:warn|error|critical)\s*\(|->\s*(?:warn|error|critical)\s*\(|"
                    r"\bspdlog::level::(?:warn|err|critical)\b")
LETTERS = {"trace": "T", "debug": "D", "info": "I", "warn": "W", "err": "E", "critical": "C"}
SHOWN = {"warn", "err", "critical"}
# A place in a source file, as a message box shows it: "REL/ID.cpp(127)", "ID.cpp:127".
SOURCE_LINE = re.compile(r"[\w./\\-]+\.(?:cpp|cc|cxx|c|h|hpp|inl|ipp|s|asm|rc)"
                         r"(?:\s*\(\s*\d+|:\d+|,?\s+line\s+\d+|#L\d+)", re.I)
FIELD = "\0"  # where the code fills in a value
ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", '"': '"', "'": "'", "?": "?", "a": "\a", "b": "\b",
           "f": "\f", "v": "\v"}


def decode(text: str) -> str:
    """An ordinary literal's text; escaped bytes (\\xC3\\xA9) stand for UTF-8, as the compiler keeps them."""
    def one(match):
        body = match.group(1)
        if body[0] in "xuU":
            return chr(int(body[1:], 16))
        if body[0] in "01234567":
            return chr(int(body, 8))
        return ESCAPES.get(body, body)

    text = re.sub(r"\\(x[0-9A-Fa-f]+|u[0-9A-Fa-f]{4}|U[0-9A-Fa-f]{8}|[0-7]{1,3}|.)", one, text, flags=re.S)
    try:
        return text.encode("latin-1").decode("utf-8")
    except (UnicodeEncodeError, UnicodeDecodeError):
        return text


def unquote(literals: str) -> str:
    """The text of adjacent literals, joined as the compiler joins them."""
    return "".join(m.group("raw") if m.group("raw") is not None else decode(m.group("plain"))
                   for m in LITERAL.finditer(literals))


def without_comments(text: str) -> str:
    """The code with each comment blanked (line breaks kept), literals whole."""
    token = re.compile(LITERAL.pattern + r"|//[^\n]*|/\*.*?\*/|(?<![0-9A-Fa-f_])'(?:[^'\\\n]|\\[^\n]{1,9}?)'", re.S)
    return token.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)) if m.group(0)[:2] in ("//", "/*") else m.group(0),
                     text)


def template(message: str) -> str:
    """A message's first line as the guide shows it: each field one FIELD, doubled braces single."""
    first = message.split("\n")[0].strip()
    return "".join("{" if piece == "{{" else "}" if piece == "}}" else FIELD if piece.startswith("{") else piece
                   for piece in re.split(r"(\{\{|\}\}|\{[^{}]*\})", first))


def line_of(text: str, at: int) -> int:
    return text.count("\n", 0, at) + 1


class Code:
    """The messages of the code: each log template with the levels it is written at, and the fatal reports."""

    def __init__(self, folders):
        self.log: dict[str, set[str]] = {}
        self.fatal: set[str] = set()
        self.problems: list[str] = []
        files = sorted(f for folder in folders for f in folder.rglob("*") if f.suffix in (".cpp", ".h", ".hpp"))
        texts = {f: without_comments(f.read_text(encoding="utf-8")) for f in files}
        # A header's constants serve every file; a file's own come first.
        shared = {}
        for file, text in texts.items():
            if file.suffix != ".cpp":
                shared.update(self.constants(text))
        for file, text in texts.items():
            self.read(file, text, {**shared, **self.constants(text)})

    @staticmethod
    def constants(text):
        return {name: unquote(value) for name, value in CONSTANT.findall(text)}

    def message(self, file, text, call, argument, constants):
        if LITERAL.match(argument):
            return unquote(argument)
        if argument in constants:
            return constants[argument]
        self.problems.append(f"{file}:{line_of(text, call.start())}: {' '.join(call.group(0).split())!r} names "
                             "no message constant of its file or a header, nor a literal")
        return None

    def read(self, file, text, constants):
        # Declarations and definitions take a parameter, not a message.
        text = re.sub(r"\b(?:void|struct)\s+(?:\w+::)*(?:report_fatal|write)\b\s*[({][^)}]*[)}]", "", text)
        text = re.sub(r"^\s*write\s*\(\s*level\s*,[^;]*;", "", text, flags=re.M)  # a deduction guide
        read_at = set()
        for call in WRITE.finditer(text):
            read_at.add(call.start())
            level = call.group(1)
            if level not in LETTERS:
                self.problems.append(f"{file}:{line_of(text, call.start())}: a log call at level {level!r}")
                continue
            message = self.message(file, text, call, call.group(2), constants)
            if message is not None:
                self.log.setdefault(template(message), set()).add(level)
        for call in UNREAD_WRITE.finditer(text):
            if call.start() not in read_at:
                self.problems.append(f"{file}:{line_of(text, call.start())}: a log call whose level is not written "
                                     "as level::<name>")
        read_at.clear()
        for call in REPORT.finditer(text):
            read_at.add(call.start())
            message = self.message(file, text, call, call.group(1), constants)
            if message is not None:
                self.fatal.add(message)
        for call in UNREAD_REPORT.finditer(text):
            if call.start() not in read_at:
                self.problems.append(f"{file}:{line_of(text, call.start())}: a fatal report whose message is not "
                                     "a literal or a constant")
        if file.name not in ("Report.cpp", "Logger.cpp", "Logger.h"):
            for call in HIDDEN_WRITE.finditer(text):
                if call.group(0).endswith(("(", "{")) and "::write" in call.group(0):
                    qualified = text[max(0, call.start() - 16):call.end()]
                    if re.search(r"(?:^|[^\w:])(?:::)?(?:SFSE::)?log::write\s*[({]$", qualified):
                        continue  # a call WRITE or UNREAD_WRITE judges
                self.problems.append(f"{file}:{line_of(text, call.start())}: {call.group(0).strip()!r} logs in a way "
                                     "this check can't read")
            for call in DIRECT.finditer(text):
                self.problems.append(f"{file}:{line_of(text, call.start())}: logs around SFSE::log::write, where "
                                     "this check can't read the message")


def section(markdown: str, heading: str) -> str:
    """The text under a "## " heading, up to the next one."""
    for part in re.split(r"^## ", markdown, flags=re.M)[1:]:
        if part.split("\n", 1)[0].strip() == heading:
            return part
    return ""


def rows(text: str) -> list[str]:
    """The first cells of a table's rows that are code spans, without the backquotes."""
    found = []
    for line in text.splitlines():
        cells = line.split("|")
        if line.startswith("|") and len(cells) > 3 and cells[1].strip().startswith("`"):
            found.append(cells[1].strip().strip("`").strip())
    return found


def row_pattern(row: str, elision: bool) -> re.Pattern:
    """What a row stands for: its words as they are, each <word> one field, and "..." any text."""
    out = []
    for piece in re.split(r"(<[^<>]+>|\.\.\.)" if elision else r"(<[^<>]+>)", row):
        out.append(".*" if piece == "..." else re.escape(FIELD) if piece[:1] == "<" and piece[-1:] == ">"
                   else re.escape(piece))
    return re.compile("".join(out), re.S)


def judge(kind, shown, known, required, failures, elision):
    """Each row fits a known message; each required message has a row that fits it alone.
    Gives the messages each row fits."""
    fits = {row: [m for m in sorted(known) if row_pattern(row, elision).fullmatch(m)] for row in shown}
    for row in shown:
        if not fits[row]:
            failures.append(f"the {kind} row {row!r} matches no message of the code")
    for message in sorted(required):
        if any(fits[row] == [message] for row in shown):
            continue
        wide = [row for row in shown if message in fits[row]]
        shown_as = message.replace(FIELD, "{}")
        failures.append(f"no {kind} row for {shown_as!r} alone: {wide} fit other messages too" if wide
                        else f"no {kind} row for the message {shown_as!r}")
    return fits


def as_text(markdown: pathlib.Path) -> list[str]:
    spec = importlib.util.spec_from_file_location("guide_to_text", pathlib.Path(__file__).with_name("guide-to-text.py"))
    converter = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(converter)
    return converter.convert(markdown.read_text(encoding="utf-8")).split("\r\n")


def host_facts(path: pathlib.Path, markdown: str, failures: list[str]) -> int:
    """Holds the guide's statements about the host against the host's facts.

    Every fact's text stands in the guide as it is (lines may wrap anywhere a
    space is); every release the guide names is one the facts know; and each
    row of the guide's table of games names exactly the releases that run that
    game. Returns how many facts there are.
    """
    facts = json.loads(path.read_text(encoding="utf-8"))
    flowing = " ".join(markdown.split())
    for fact in facts["facts"]:
        if " ".join(fact["text"].split()) not in flowing:
            failures.append(f"the guide does not say what the host's facts say ({fact['name']}, "
                            f"releases {fact['releases']}): {fact['text']!r}")
    games = {}
    for entry in facts["releases"]:
        games.setdefault(entry["game"], set()).add(entry["release"])
    known = {entry["release"] for entry in facts["releases"]}
    for release in sorted(set(re.findall(r"\b0\.2\.\d+\b", markdown)) - known):
        failures.append(f"the guide names the script extender release {release}, which the host's facts don't know")
    for game, releases in re.findall(r"^\| (\d+\.\d+\.\d+) \| ([^|]*?) \|", section(markdown, "Requirements"), re.M):
        named = set(re.findall(r"\d+\.\d+\.\d+", releases))
        if named != games.get(game + ".0", games.get(game, set())):
            failures.append(f"the guide's row for game {game} names releases {sorted(named)}; the host's facts give "
                            f"{sorted(games.get(game, set()))}")
    return len(facts["facts"])


def main() -> int:
    if len(sys.argv) < 4:
        sys.exit("usage: check-player-guide.py GUIDE SOURCE_FOLDER CHANGELOG [SOURCE_FOLDER...]")
    guide, source, changelog = map(pathlib.Path, sys.argv[1:4])
    code = Code([source, *map(pathlib.Path, sys.argv[4:])])
    failures = list(code.problems)
    markdown = guide.read_text(encoding="utf-8")
    if not code.log or not code.fatal:
        failures.append(f"the code in {source} holds no log line or no fatal report: is it the right folder?")

    # A log line's row: "[W] message", at the level the code writes it.
    log_rows = rows(section(markdown, "The log"))
    letters = {}
    for row in log_rows:
        marked = re.fullmatch(r"\[([A-Z])\] (.+)", row)
        if marked:
            letters[marked.group(2)] = marked.group(1)
        else:
            failures.append(f"the log row {row!r} does not start with its level letter, as \"[W] ...\" does")
    required = {message for message, levels in code.log.items() if levels & SHOWN}
    fits = judge("log", list(letters), set(code.log), required, failures, elision=True)
    for row, letter in letters.items():
        for message in fits[row]:
            written = sorted(LETTERS[level] for level in code.log[message])
            if letter not in written:
                failures.append(f"the log row {row!r} says [{letter}]; the code writes it as "
                                + ", ".join(f"[{w}]" for w in written))

    # A box's row: the first line of its text, whole.
    box_rows = rows(section(markdown, "Message boxes"))
    boxes = {template(message) for message in code.fatal}
    judge("message box", box_rows, boxes, boxes, failures, elision=False)

    for document in (guide, changelog):
        for number, line in enumerate(document.read_text(encoding="utf-8").splitlines(), 1):
            for place in SOURCE_LINE.findall(line):
                failures.append(f"{document.name}, line {number}, names a line of a source file, {place!r}: "
                                "an example that goes stale with every edit")
        for number, line in enumerate(as_text(document), 1):
            if len(line) > 100:
                failures.append(f"line {number} of the text of {document.name} is {len(line)} columns wide: {line!r}")
    text_lines = set(as_text(guide))
    for row in log_rows + box_rows:
        if row not in text_lines:
            failures.append(f"the text has no line that is the row {row!r} whole")

    facts = host_facts(guide.parent / "host-facts.json", markdown, failures)

    for failure in failures:
        print(f"{guide}: {failure}")
    print(f"{len(required)} log lines at warning and above ({len(code.log)} in all) and {len(log_rows)} rows; "
          f"{len(boxes)} boxes and {len(box_rows)} rows; {facts} facts of the host: "
          f"{'ok' if not failures else 'out of step'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
