#!/usr/bin/env python3
"""The programs inside a build tree that the tests of the given labels run (and the fixtures they
need), as paths relative to the tree, one per line. The i686 tree builds only these beside its
deliverables, and its import check covers the same list.
    i686-programs.py BUILD_DIR LABEL_REGEX"""
import json
import os
import re
import subprocess
import sys


def programs(build, labels):
    out = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1", "-L", labels],
                         check=True, capture_output=True, text=True).stdout
    root = os.path.realpath(build) + os.sep
    found = set()
    for test in json.loads(out)["tests"]:
        for arg in test.get("command", []):
            # a --shell argument carries its program paths inside one string
            for path in re.findall(r"[^\s\"']+\.(?:exe|sys)\b", arg):
                real = os.path.realpath(path)
                if real.startswith(root):
                    found.add(os.path.relpath(real, root))
    return sorted(found)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    for p in programs(sys.argv[1], sys.argv[2]):
        print(p)
