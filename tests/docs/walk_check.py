#!/usr/bin/env python3
"""Checks docs/walk.md against the source tree.

In the page, a backticked path (a token that begins with one of the tree's top
folders) must exist, and a backticked code name (`Name`, `A::b`, `f()`,
`A::b()`) must be found in its file: the first file cited after it on the same
line, or for a name after the line's last file, any file of the line. Found
means as a whole name, followed by "(" when written with "()", or as a member
declared in the body of its class. A line that names code without citing a
file fails too. Other backticked text (requests, values) is
not looked at.

The checker is first run on a small page of its own with a wrong path, a name
missing from its file and a name without a file, and must report each of them.

Needs OSTREL_SOURCE_DIR.
"""
import os
import re
import sys

SRC = os.environ["OSTREL_SOURCE_DIR"]
PAGE = "docs/walk.md"
TOP = ("cmd", "internal", "tests", "docs", "deploy", "fuzz", "bench", "scripts", "tools")
PATH = re.compile(r"^(?:%s)/[\w./-]*$" % "|".join(TOP))
NAME = re.compile(r"^~?[A-Za-z_]\w*(?:::~?[A-Za-z_]\w*)*(?:\(\))?$")
TICKS = re.compile(r"`([^`\n]+)`")


def found(name, text):
    """Whether text has name: as written ("A::b(" for `A::b()`), or, for a
    member A::b, as b declared inside the body of class or struct A."""
    call = name.endswith("()")
    bare = name[:-2] if call else name
    tail = r"\s*\(" if call else r"(?!\w)"
    if re.search(r"(?<!\w)" + re.escape(bare) + tail, text):
        return True
    owner, _, member = bare.rpartition("::")
    if not owner:
        return False
    head = re.search(r"^(?:class|struct) " + re.escape(owner) + r"\b[^;{]*\{", text, re.M)
    if not head:
        return False
    end = text.find("\n};", head.end())
    body = text[head.end():end if end >= 0 else len(text)]
    return re.search(r"(?<![\w:.>])" + re.escape(member) + tail, body) is not None


def check(lines, root):
    """The faults of the page's lines, and how many paths and names it cites."""
    faults = []
    paths = names = 0
    cache = {}
    for no, line in enumerate(lines, 1):
        tokens = TICKS.findall(line)
        files = []  # (index among tokens, path) of the files cited
        for i, t in enumerate(tokens):
            if not PATH.match(t):
                continue
            paths += 1
            full = os.path.join(root, t)
            if not os.path.exists(full):
                faults.append(f"line {no}: no such path {t}")
            elif os.path.isfile(full):
                files.append((i, t))
        for i, t in enumerate(tokens):
            if PATH.match(t) or not NAME.match(t):
                continue
            names += 1
            # The first file cited after the name is its file; a name after
            # the line's last file may be in any of them.
            after = [f for j, f in files if j > i]
            where = after[:1] or [f for _, f in files]
            if not where:
                faults.append(f"line {no}: `{t}` with no file cited on the line")
                continue
            for f in where:
                if f not in cache:
                    with open(os.path.join(root, f), encoding="utf-8", errors="replace") as fh:
                        cache[f] = fh.read()
            if not any(found(t, cache[f]) for f in where):
                faults.append(f"line {no}: `{t}` not found in {', '.join(where)}")
    return faults, paths, names


# The checker on a page of its own: one good line, then one fault of each kind
# (the last: a name held against the file after it, not another file of its line).
SELF = [
    "1. `main()` in `cmd/ostreld/main.cpp` reads the `Config` of `internal/config/config.h`.",
    "2. `cmd/ostreld/no_such_file.cpp` is cited.",
    "3. `noSuchFunction()` in `cmd/ostreld/main.cpp`.",
    "4. `Config` on a line without a file.",
    "5. `PoolConn` in `cmd/ostreld/main.cpp`, then `internal/core/pool_conn.h`.",
]
faults, _, _ = check(SELF, SRC)
want = [
    "line 2: no such path",
    "line 3: `noSuchFunction()` not found",
    "line 4: `Config` with no file",
    "line 5: `PoolConn` not found in cmd/ostreld/main.cpp",
]
if len(faults) != len(want) or not all(f.startswith(w) for f, w in zip(faults, want)):
    print("FAIL the checker on its own page reports", faults, "and should report", want)
    sys.exit(1)

with open(os.path.join(SRC, PAGE), encoding="utf-8") as fh:
    faults, paths, names = check(fh.read().splitlines(), SRC)
if paths == 0 or names == 0:
    faults.append(f"{PAGE} cites {paths} paths and {names} names: nothing to check")
for f in faults:
    print("FAIL", PAGE, f)
if faults:
    print(f"{len(faults)} failures")
    sys.exit(1)
print(f"ok: {paths} paths and {names} names in {PAGE}")
