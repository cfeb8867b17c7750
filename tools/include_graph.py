#!/usr/bin/env python3
"""The include graph of the tracked C++ files: each folder includes only the
folders below it, and no header includes itself through others.

    tools/include_graph.py [--print]

The folders stand in layers: errors/ at the bottom, then fraction/, parse/,
app/, testing/, and fuzz/ and bench/ on top. A product file includes files of
its own folder and of the folders below; a test of app/ (or what its
end-to-end tests share) may also include testing/, which runs the program. Exits with status
1 and names each include that goes the wrong way and each cycle of headers.
With --print, also lists every edge between folders with its count.
"""
import collections
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAYERS = ["errors", "fraction", "parse", "app", "testing", "fuzz", "bench"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# The tests, and what the end-to-end tests share.
TEST_FILE = re.compile(r"(_test\.cc|/end_to_end\.(cc|h))$")


def tracked_files():
    listed = subprocess.run(["git", "ls-files", "*.cc", "*.h"], cwd=ROOT, text=True,
                            capture_output=True, check=True).stdout.split()
    return [f for f in listed if f.split("/")[0] in LAYERS]


def includes_of(files, read):
    """Each file's includes of the project's own files."""
    known = set(files)
    return {f: [i for i in INCLUDE.findall(read(f)) if i in known] for f in files}


def wrong_way(graph):
    """The includes of a folder above the including file's."""
    found = []
    for f, included in graph.items():
        layer = LAYERS.index(f.split("/")[0])
        is_test = bool(TEST_FILE.search(f))
        for i in included:
            target = i.split("/")[0]
            allowed = LAYERS.index(target) <= layer or (
                is_test and target == "testing" and layer >= LAYERS.index("app"))
            if not allowed:
                found.append((f, i))
    return found


def cycles(graph):
    """The cycles among the headers, each once, as the list of its files."""
    headers = {f: [i for i in included if i.endswith(".h")]
               for f, included in graph.items() if f.endswith(".h")}
    found, state = [], {}

    def visit(f, path):
        state[f] = "open"
        for i in headers.get(f, []):
            if state.get(i) == "open":
                found.append(path[path.index(i):] + [i])
            elif i not in state:
                visit(i, path + [i])
        state[f] = "done"

    for f in sorted(headers):
        if f not in state:
            visit(f, [f])
    return found


def main():
    files = tracked_files()

    def read(f):
        with open(os.path.join(ROOT, f)) as source:
            return source.read()

    graph = includes_of(files, read)
    if "--print" in sys.argv:
        edges = collections.Counter((f.split("/")[0], i.split("/")[0])
                                    for f, included in graph.items() for i in included)
        for (a, b), count in sorted(edges.items(), key=lambda e: (LAYERS.index(e[0][0]),
                                                                  LAYERS.index(e[0][1]))):
            print(f"{a}/ -> {b}/: {count}")
    problems = [f"{f} includes {i}, a folder above its own" for f, i in wrong_way(graph)]
    problems += ["a cycle: " + " -> ".join(c) for c in cycles(graph)]
    for p in problems:
        print(p)
    print(f"{len(files)} files, {sum(map(len, graph.values()))} includes of our own, "
          f"{len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
