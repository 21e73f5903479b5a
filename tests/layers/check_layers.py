#!/usr/bin/env python3
"""The include graph between the source folders: each folder may include only its own layer and
the layers below it, and the folders' graph has no circle. Prints every upward include and every
circle and exits 1 when there is one.
    check_layers.py ROOT"""
import os
import re
import sys

# Bottom to top. The entry files of app/ sit on top with the self-tests.
# The realtime engine of share/ needs only app and secure, and the sessions carry it.
LAYERS = [["app"], ["secure"], ["store"], ["share"], ["net"], ["transfer"], ["ui", "agent"],
          ["selftest", "entry"]]
ENTRY_FILES = {"app/winmain.cpp", "app/app_main.cpp", "app/app_main.h", "app/app_init.cpp"}
SOURCE = re.compile(r"\.(c|cpp|h)$")


def folder_of(path):
    return "entry" if path in ENTRY_FILES else path.split("/", 1)[0]


def includes(root):
    """(file, included folder, included path) for every project include of the layered folders."""
    rank = {f: i for i, layer in enumerate(LAYERS) for f in layer}
    for top in sorted(rank):
        base = os.path.join(root, top)
        if top == "entry" or not os.path.isdir(base):
            continue
        for dirpath, _, names in os.walk(base):
            for name in sorted(names):
                if not SOURCE.search(name):
                    continue
                path = os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for m in re.finditer(r'^\s*#\s*include\s+"([^"]+)"', text, re.M):
                    target = m.group(1)
                    if "/" not in target:
                        continue
                    yield path, folder_of(target), target


def circles(edges):
    """Each circle of the folder graph once, as a list of folders."""
    found, seen = [], set()

    def walk(node, trail):
        for nxt in sorted(edges.get(node, ())):
            if nxt in trail:
                cycle = trail[trail.index(nxt):]
                key = frozenset(cycle)
                if key not in seen:
                    seen.add(key)
                    found.append(cycle + [nxt])
            elif len(trail) < 12:
                walk(nxt, trail + [nxt])

    for start in sorted(edges):
        walk(start, [start])
    return found


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = argv[1]
    rank = {f: i for i, layer in enumerate(LAYERS) for f in layer}
    edges, upward, count = {}, [], 0
    for path, target_folder, target in includes(root):
        count += 1
        source_folder = folder_of(path)
        if target_folder not in rank:
            continue   # tests/, third-party folders
        if target_folder != source_folder:
            edges.setdefault(source_folder, set()).add(target_folder)
        if rank[target_folder] > rank[source_folder]:
            upward.append("%s includes %s (%s is above %s)" % (path, target, target_folder, source_folder))
    if count == 0:
        print("check_layers: no includes found under %s" % root, file=sys.stderr)
        return 2
    for line in upward:
        print("upward: " + line)
    loops = circles(edges)
    for loop in loops:
        print("circle: " + " -> ".join(loop))
    print("check_layers: %d project includes, %d upward, %d circles" % (count, len(upward), len(loops)))
    return 1 if upward or loops else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
