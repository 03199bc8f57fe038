#!/usr/bin/env python3
"""Turns the Markdown of the player guide or the changelog into plain text that
reads well in Notepad: lines of at most 100 columns, CR LF line ends. Headings
are underlined, paragraphs and list items wrapped, code blocks kept as they
are; each table row becomes a block: its first cell whole on a line of its own
(players search for a message box's text), every other cell indented beneath
it under its column's name.

Usage: guide-to-text.py MARKDOWN TEXT"""
import re
import sys
import textwrap

WIDTH = 100
INDENT = "    "


# Stands for a space inside a code span while text is wrapped: a path or a
# message is never broken across lines.
KEPT_SPACE = "\0"


def inline(text, quoted=True):
    """Markdown's inline marks as plain text; a code span keeps its edges in quotes,
    except where it stands alone (a table's first cell)."""
    text = re.sub(r"\[([^\]]+)\]\(([^)]+)\)", r"\1 (\2)", text)  # [text](address)
    text = re.sub(r"\*\*([^*]+)\*\*", r"\1", text)
    mark = '"' if quoted else ""
    return re.sub(r"`([^`]*)`", lambda code: mark + code.group(1).replace(" ", KEPT_SPACE) + mark, text)


def wrap(text, first, rest):
    lines = textwrap.wrap(inline(text), WIDTH, initial_indent=first, subsequent_indent=rest,
                          break_long_words=False, break_on_hyphens=False)
    return [line.replace(KEPT_SPACE, " ") for line in lines]


def cells(row):
    return [cell.strip() for cell in row.strip().strip("|").split("|")]


def table(rows):
    header = cells(rows[0])
    out = []
    for row in rows[2:]:  # after the header and its |---| line
        values = cells(row)
        out.append(inline(values[0], quoted=False).replace(KEPT_SPACE, " "))
        for name, value in zip(header[1:], values[1:]):
            label = name[:1].upper() + name[1:]
            out += wrap(f"{label}: {value}", INDENT, INDENT * 2)
        out.append("")
    return out


def convert(markdown):
    lines = markdown.split("\n")
    out = []
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                out.append(lines[i])
                i += 1
            i += 1
            out.append("")
            continue
        if line.startswith("|"):
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                rows.append(lines[i])
                i += 1
            out += table(rows)
            continue
        heading = re.match(r"^(#+) (.*)$", line)
        if heading:
            title = inline(heading.group(2), quoted=False).replace(KEPT_SPACE, " ")
            out += [title, "=-~"[min(len(heading.group(1)), 3) - 1] * len(title), ""]
            i += 1
            continue
        if not line.strip():
            i += 1
            continue
        # A paragraph or a list item, with the lines that continue it.
        item = line.startswith("- ")
        text = line[2:] if item else line
        i += 1
        while i < len(lines) and lines[i].strip() and not re.match(r"^(- |#|\||```)", lines[i]):
            text += " " + lines[i].strip()
            i += 1
        out += wrap(text, "- " if item else "", "  " if item else "")
        if not (item and i < len(lines) and lines[i].startswith("- ")):
            out.append("")
    while out and not out[-1]:
        out.pop()
    return "\r\n".join(out) + "\r\n"


def main():
    source, target = sys.argv[1:3]
    text = convert(open(source, encoding="utf-8").read())
    with open(target, "w", encoding="utf-8", newline="") as file:
        file.write(text)


if __name__ == "__main__":
    main()
