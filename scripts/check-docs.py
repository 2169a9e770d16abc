#!/usr/bin/env python3
"""Checks that README.md's host configuration and environment tables name exactly the host
configuration keys and environment variables that the sources read.

The names the sources read are the text literals of src/ that have the form of such a name
(OV_..., AWS_..., PLUGIN_..., the handshake cookie, the proxy variables); the documented names
are the backticked names in the first column of the two tables. A name on one side only is
reported; the exit status is 1 then.

Usage: check-docs.py SOURCE_DIR
"""
import os
import re
import sys

NAME = re.compile(
    r'^(OV_[A-Z0-9_]+|AWS_[A-Za-z0-9_]+|PLUGIN_[A-Z0-9_]+|orvella_plugin_type|'
    r'AMAZON_MANAGED_ORVELLA|HTTPS?_PROXY|NO_PROXY)$')
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
HEADINGS = ("### Host configuration", "### Environment variables")


def source_names(root):
    names = set()
    for base, _, files in os.walk(os.path.join(root, "src")):
        for f in files:
            if not f.endswith((".cc", ".h")):
                continue
            with open(os.path.join(base, f), encoding="utf-8") as fh:
                for lit in LITERAL.findall(fh.read()):
                    if NAME.match(lit):
                        names.add(lit)
    return names


def documented_names(readme):
    names = set()
    under = False
    for line in readme.splitlines():
        if line.startswith("#"):
            under = line.startswith(HEADINGS)
            continue
        if not under or not line.startswith("|"):
            continue
        first = line.split("|")[1]
        names.update(re.findall(r"`([^`]+)`", first))
    return names


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    with open(os.path.join(root, "README.md"), encoding="utf-8") as fh:
        documented = documented_names(fh.read())
    read = source_names(root)
    problems = []
    for n in sorted(documented - read):
        problems.append("documented in README.md, but no source reads it: " + n)
    for n in sorted(read - documented):
        problems.append("read by the sources, but not in README.md's tables: " + n)
    for p in problems:
        print("check-docs: " + p)
    if not documented:
        print("check-docs: README.md has no host configuration or environment table")
        return 1
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
