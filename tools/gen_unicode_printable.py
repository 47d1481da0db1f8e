#!/usr/bin/env python3
"""Writes src/web/access_log/unicode_printable_table.inc from the General_Category data file.

A code point is printable when its category is a letter, mark, number, punctuation or
symbol (L*, M*, N*, P*, S*), or when it is U+0020 space. The table holds the printable
code points as sorted, merged [first, last] ranges.

Usage, from the repository root: python3 tools/gen_unicode_printable.py
"""

import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCE = pathlib.Path("third_party/unicode/GeneralCategory-13.0.0.txt")
TARGET = pathlib.Path("src/web/access_log/unicode_printable_table.inc")
PRINTABLE_CLASSES = ("L", "M", "N", "P", "S")
RANGES_PER_LINE = 4
MAX_CODE_POINT = 0x10FFFF


def read_runs(path):
    """Yields (first, last, category) for every data line of the file."""
    with open(path, encoding="utf-8") as data:
        for number, line in enumerate(data, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            try:
                points, category = (field.strip() for field in line.split(";"))
                first, _, last = points.partition("..")
                yield int(first, 16), int(last or first, 16), category
            except ValueError:
                sys.exit(f"{path}:{number}: cannot read line {line!r}")


def printable_ranges(runs):
    """Merged, sorted ranges of printable code points; checks the runs cover every code point once."""
    ranges = []
    expected = 0
    for first, last, category in sorted(runs):
        if first != expected or last < first or last > MAX_CODE_POINT:
            sys.exit(f"{SOURCE}: run {first:04X}..{last:04X} does not follow {expected:04X}")
        expected = last + 1
        if not (category.startswith(PRINTABLE_CLASSES) or (first, last) == (0x20, 0x20)):
            continue
        if ranges and ranges[-1][1] + 1 == first:
            ranges[-1][1] = last
        else:
            ranges.append([first, last])
    if expected != MAX_CODE_POINT + 1:
        sys.exit(f"{SOURCE}: code points from {expected:04X} are missing")
    return ranges


def render(ranges):
    lines = [
        f"// Generated from {SOURCE.as_posix()}; do not edit. Regenerate from the repository root"
        " with: python3 tools/gen_unicode_printable.py",
        f"// {len(ranges)} ranges of printable code points, sorted: {{first, last}}.",
    ]
    for start in range(0, len(ranges), RANGES_PER_LINE):
        chunk = ranges[start:start + RANGES_PER_LINE]
        lines.append(" ".join(f"{{0x{first:04X}, 0x{last:04X}}}," for first, last in chunk))
    return "\n".join(lines) + "\n"


def main():
    ranges = printable_ranges(read_runs(ROOT / SOURCE))
    (ROOT / TARGET).write_text(render(ranges), encoding="utf-8")
    print(f"wrote {TARGET.as_posix()}: {len(ranges)} ranges")


if __name__ == "__main__":
    main()
