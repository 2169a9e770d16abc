#!/usr/bin/env python3
"""Checks that every module under src/ includes only itself and the modules below it.

Usage: check-includes.py [SOURCE_DIR]

Reads each #include "..." of src/<module>, maps it to the module it belongs to (generated
protocol headers, "*.pb.h", belong to proto, or to tracing for its own OTLP and pprof
messages) and fails listing every include of a module that the table below does not allow.
A folder of src/ without an entry in the table fails too, so that a new module states its
place. Includes that name no module (system and library headers) are not checked.
"""

import os
import re
import sys

# Module -> the modules it may include (its own headers are always allowed). Dependencies point
# downward only; this is the order of TARNIX_ALL_MODULES in the top-level CMakeLists.txt.
ALLOWED = {
    "base": set(),
    "log": {"base"},
    "metrics": {"base"},
    "proto": set(),
    "tracing": {"base", "log"},
    "data": {"base"},
    "config": {"base", "log"},
    "httpclient": {"base", "log", "metrics", "tracing", "config"},
    "backend": {"base", "log", "metrics", "proto", "tracing", "data", "config", "httpclient"},
    "grpcplugin": {"base", "log", "metrics", "proto", "tracing", "data", "config", "httpclient",
                   "backend"},
    "aws": {"base", "log", "metrics", "tracing", "config", "httpclient"},
    "promql": {"base"},
    "prometheus": {"base", "log", "metrics", "tracing", "data", "config", "httpclient",
                   "backend", "aws", "promql"},
    "plugin": {"base", "log", "metrics", "proto", "tracing", "data", "config", "httpclient",
               "backend", "grpcplugin", "aws", "promql", "prometheus"},
}

# Generated message headers of the tracing module (its OTLP export and pprof profiles).
TRACING_PROTO_ROOTS = {"opentelemetry", "perftools"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".cc", ".inc")


def owner(path, modules):
    """The module an included path belongs to, or None for a header of no module."""
    first = path.split("/", 1)[0]
    if path.endswith(".pb.h"):
        return "tracing" if first in TRACING_PROTO_ROOTS else "proto"
    if "/" in path and first in modules:
        return first
    return None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    src = os.path.join(root, "src")
    modules = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    problems = []
    for module in modules:
        if module not in ALLOWED:
            problems.append(f"src/{module}: module has no entry in the dependency table of "
                            f"scripts/check-includes.py")
            continue
        allowed = ALLOWED[module] | {module}
        for dirpath, _, files in os.walk(os.path.join(src, module)):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                file = os.path.join(dirpath, name)
                rel = os.path.relpath(file, root)
                with open(file, encoding="utf-8", errors="replace") as f:
                    for lineno, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = owner(m.group(1), set(modules) | {"proto"})
                        if target is not None and target not in allowed:
                            problems.append(f'{rel}:{lineno}: module {module} includes '
                                            f'"{m.group(1)}" of module {target}, which is not '
                                            f'below it')
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) against the direction of module dependencies")
        return 1
    print(f"includes of {len(modules)} modules point downward only")
    return 0


if __name__ == "__main__":
    sys.exit(main())
