#!/usr/bin/env python3
"""Fails when a source of the program includes a header of an area above its own.

Every target sees the whole repository, so the compiler does not stop an
upward include; this check does. The areas are listed once, from the bottom
up: a file may include headers of its own area and of the areas before it.
A file belongs to the longest area that holds it (app/host/log before
app/host). Tests, benchmarks and tools are not checked.

Both forms of include are read: the repository root is on the include path,
so `#include <lib/sys/filesys.h>` reaches a header of the tree as surely as
the quoted form. An angle-bracket name counts only when the tree holds that
file (`<net/if.h>` is the system's, not the net area's).

    tools/check-layering.py              check the tree
    tools/check-layering.py --root DIR   check the tree at DIR
"""

import argparse
import os
import re
import sys

# From the bottom up.
LAYERS = [
    "platform",
    "lib/support",
    "lib/i18n",
    "lib/map",
    "lib/sys",
    "net",
    "lib/rpc",
    "lib/diff",
    "lib/client",
    "lib/script",
    "lib/script/ext",
    "app/host/log",
    "app/service",
    "app/provider",
    "app/ui",
    "app/shell",
    "app/host",
]

# Known upward includes, each waiting for its removal: (including file or
# folder, included header). None today.
EXCEPTIONS = set()

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)', re.MULTILINE)


def area_of(path):
    best = None
    for i, area in enumerate(LAYERS):
        if path == area or path.startswith(area + "/"):
            if best is None or len(area) > len(LAYERS[best]):
                best = i
    return best


def excepted(source, header):
    for who, what in EXCEPTIONS:
        if header == what and (source == who or (who.endswith("/") and source.startswith(who))):
            return True
    return False


def resolve(root, source, name):
    """The repository path of a quoted include: beside the including file when
    such a file exists there, else from the repository root."""
    beside = os.path.normpath(os.path.join(os.path.dirname(source), name))
    if os.path.isfile(os.path.join(root, beside)):
        return beside
    return os.path.normpath(name)


def resolve_angled(root, name):
    """The repository path of an angle-bracket include, or None when the tree
    holds no such file (a system or package header)."""
    path = os.path.normpath(name)
    if os.path.isfile(os.path.join(root, path)):
        return path
    return None


def main(argv=None):
    parser = argparse.ArgumentParser(description="Fails when an area includes a header of an area above it.")
    parser.add_argument("--root", help="the tree to check (default: this repository)")
    args = parser.parse_args(argv)
    root = os.path.normpath(args.root or os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    tops = sorted({area.split("/")[0] for area in LAYERS})
    faults = []
    for top in tops:
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                source = os.path.relpath(os.path.join(folder, name), root)
                own = area_of(source)
                if own is None:
                    continue
                with open(os.path.join(root, source), encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for match in INCLUDE.finditer(text):
                    if match.group(1) is not None:
                        header = resolve(root, source, match.group(1))
                    else:
                        header = resolve_angled(root, match.group(2))
                        if header is None:
                            continue
                    theirs = area_of(header)
                    if theirs is None or theirs <= own or excepted(source, header):
                        continue
                    line = text.count("\n", 0, match.start()) + 1
                    faults.append(f"{source}:{line}: {LAYERS[own]} includes {header} of {LAYERS[theirs]}, "
                                  "an area above it")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print("check-layering: the areas, from the bottom up: " + ", ".join(LAYERS), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
