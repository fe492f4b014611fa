#!/usr/bin/env python3
"""Fails when a written walk names code that is not there.

Usage: check-walk-names.py README.md FOLDER [FOLDER ...]

Every name in backticks in the walk that looks like code (an identifier, or
identifiers joined by `::`) must appear as a whole word in a C++ source or
header of the given folders; a qualified name must have each of its parts
there. A walk that goes on naming what a change renamed or removed is wrong,
and this tells which names.
"""
import pathlib
import re
import sys

IDENTIFIER = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*$")


def code_words(folders):
    words = set()
    for folder in folders:
        for path in pathlib.Path(folder).rglob("*"):
            if path.suffix in (".cpp", ".hpp", ".h") and path.is_file():
                words.update(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", path.read_text(errors="replace")))
    return words


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    readme = pathlib.Path(sys.argv[1])
    words = code_words(sys.argv[2:])
    missing = []
    for name in re.findall(r"`([^`]+)`", readme.read_text()):
        name = re.sub(r"\(\)$", "", name.strip())
        if not IDENTIFIER.match(name):
            continue
        if any(part not in words for part in name.split("::")):
            missing.append(name)
    for name in sorted(set(missing)):
        print(f"{readme}: `{name}` is not in the code", file=sys.stderr)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
