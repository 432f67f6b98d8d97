#!/usr/bin/env python3
"""Checks that every #include in the tree points down the layers.

    config, log -> mynetlib, protocol -> report -> link -> session -> sdk2

A layer may include its own folder and the layers below it, never a peer or a
layer above. The public headers (include/) belong to the API layer and above;
tools, tests, fuzz and bench sit above everything; examples see include/ only.

Usage: check_includes.py ROOT   (exit 0 clean, 1 with one line per violation)
"""
import functools
import os
import re
import sys

RANK = {
    "config": 0, "log": 0,
    "mynetlib": 1, "protocol": 1,
    "report": 2,
    "link": 3,
    "session": 4,
    "sdk2": 5,
}
LAYERS_WITH_PUBLIC_HEADERS = {"sdk2"}
# What each area above the library may include besides the layers (examples:
# only the public headers).
ABOVE = {
    "tools": {"tools", "include"},
    "tests": {"tests", "tools", "include"},
    "fuzz": {"fuzz", "tests", "tools", "include"},
    "bench": {"bench", "tests", "tools", "include"},
    "examples": {"examples", "include"},
}
LIBRARY_USERS = {"tools", "tests", "fuzz", "bench"}
# Known exceptions, each with its reason; keep this list short.
EXCEPTIONS = {
    # The engine calls the application's callback object itself, with the
    # public codes as its values.
    ("session", "include/zeltosdk/zeltosdk.h"),
    ("session", "include/zeltosdk/zeltosdk_codes.h"),
}
# Headers written by the configure step, and the folder they belong to. Both
# hold macros only and include nothing, so every layer may read them (the
# version header is also installed with the public ones).
GENERATED = {
    "zelto_build_config.h": "config",
    "zeltosdk/zeltosdk_version.h": "config",
}
# Where includes are searched after the including file's own folder; each
# tool's folder is on the path of the tests that drive it, and tests/support
# on that of the tests that use its helpers ("testsupport/...").
SEARCH_ROOTS = ["src", "include", "tools", "tests", "tests/support", "tools/*"]
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
SCANNED = ["src", "include"] + list(ABOVE)
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def unit_of(rel):
    """The layer or area a repository path belongs to, or None."""
    parts = rel.split("/")
    if parts[0] == "src" and len(parts) > 2:
        return parts[1]
    if parts[0] in ("include",) or parts[0] in ABOVE:
        return parts[0]
    return None


def allowed(src_unit, dst_unit, dst_rel):
    if (src_unit, dst_rel) in EXCEPTIONS:
        return True
    if src_unit in ABOVE:
        return dst_unit in ABOVE[src_unit] or (dst_unit in RANK and src_unit in LIBRARY_USERS)
    if src_unit == "include":
        return dst_unit == "include"
    if dst_unit == "include":
        return src_unit in LAYERS_WITH_PUBLIC_HEADERS
    if dst_unit not in RANK:
        return False
    return src_unit == dst_unit or RANK[dst_unit] < RANK[src_unit]


@functools.lru_cache(maxsize=None)
def search_roots(root):
    roots = []
    for r in SEARCH_ROOTS:
        if r.endswith("/*"):
            base = os.path.join(root, r[:-2])
            if os.path.isdir(base):
                roots += sorted(r[:-1] + d for d in os.listdir(base)
                                if os.path.isdir(os.path.join(base, d)))
        else:
            roots.append(r)
    return roots


def resolve(root, including_rel, kind, name):
    """(unit, repository path) of an include, None for a system header, or
    raises LookupError for a quoted include found nowhere."""
    if name in GENERATED:
        return GENERATED[name], "generated/" + name
    candidates = []
    if kind == '"':
        candidates.append(os.path.join(os.path.dirname(including_rel), name))
    candidates += [os.path.join(r, name) for r in search_roots(root)]
    for c in candidates:
        rel = os.path.normpath(c).replace(os.sep, "/")
        if rel.startswith("../"):
            continue
        if os.path.isfile(os.path.join(root, rel)) and unit_of(rel):
            return unit_of(rel), rel
    if kind == '"':
        raise LookupError(name)
    return None


def check(root):
    """Returns (violations, number of files, number of includes checked)."""
    violations = []
    files = includes = 0
    for top in SCANNED:
        base = os.path.join(root, top)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames if d != "testdata")
            for fn in sorted(filenames):
                if not fn.endswith(SOURCE_SUFFIXES):
                    continue
                rel = os.path.relpath(os.path.join(dirpath, fn), root).replace(os.sep, "/")
                src_unit = unit_of(rel)
                if src_unit is None:
                    continue
                files += 1
                with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                    for lineno, line in enumerate(f, 1):
                        m = INCLUDE_RE.match(line)
                        if not m:
                            continue
                        includes += 1
                        try:
                            target = resolve(root, rel, m.group(1), m.group(2))
                        except LookupError:
                            violations.append('%s:%d: "%s" is found nowhere in the tree'
                                              % (rel, lineno, m.group(2)))
                            continue
                        if target is None:
                            continue
                        dst_unit, dst_rel = target
                        if not allowed(src_unit, dst_unit, dst_rel):
                            violations.append("%s:%d: %s may not include %s (%s)"
                                              % (rel, lineno, src_unit, dst_rel, dst_unit))
    return violations, files, includes


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    violations, files, includes = check(argv[1])
    for v in violations:
        print(v)
    if violations:
        print("%d upward or unknown include(s) in %d files" % (len(violations), files))
        return 1
    print("%d includes in %d files point down the layers" % (includes, files))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
