#!/usr/bin/python3
"""The interpreter's headers stand on their own: no chain of includes among
the repository's headers runs back to where it started, and each header of
engine/vm compiles when it is all a source includes.

Usage: headers_alone.py SOURCE_DIR BUILD_DIR [COMPILER]
Exit status 0 clean, 1 a cycle or a header that does not compile alone."""

import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def includes(root, path):
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        return [i for i in INCLUDE.findall(f.read()) if os.path.isfile(os.path.join(root, i))]


def cycle_from(root, start, graph):
    """A chain of includes from start back to it, or None."""
    stack = [(start, [start])]
    seen = set()
    while stack:
        node, chain = stack.pop()
        for nxt in graph.setdefault(node, includes(root, node)):
            if nxt == start:
                return chain + [nxt]
            if nxt not in seen:
                seen.add(nxt)
                stack.append((nxt, chain + [nxt]))
    return None


def compiles_alone(root, build, compiler, header):
    with tempfile.NamedTemporaryFile("w", suffix=".cpp", delete=False) as f:
        f.write('#include "%s"\n' % header)
        source = f.name
    try:
        run = subprocess.run([compiler, "-std=c++20", "-fsyntax-only", "-I" + root, "-I" + build, source],
                             capture_output=True, text=True)
        return run.returncode == 0, run.stderr
    finally:
        os.unlink(source)


def main():
    root, build = sys.argv[1], sys.argv[2]
    compiler = sys.argv[3] if len(sys.argv) > 3 else "g++"
    headers = sorted("engine/vm/" + n for n in os.listdir(os.path.join(root, "engine/vm")) if n.endswith(".h"))
    failed = False
    graph = {}
    for header in headers:
        chain = cycle_from(root, header, graph)
        if chain:
            print("includes run back: " + " -> ".join(chain))
            failed = True
    with ThreadPoolExecutor(max_workers=4) as pool:
        for header, (ok, errors) in zip(headers, pool.map(lambda h: compiles_alone(root, build, compiler, h), headers)):
            if not ok:
                print("%s does not compile alone:\n%s" % (header, errors[:2000]))
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
