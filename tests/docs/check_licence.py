#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Every source of the project names its licence in its first comment line
(after the #! line of a script), so a file copied out of the tree still says
what it may be used under. Usage: check_licence.py PROJECT_ROOT"""
import sys
from pathlib import Path

TAG = "SPDX-License-Identifier: MIT"
SUFFIXES = {".cpp", ".hpp", ".c", ".h", ".py", ".sh", ".cmake", ".dot", ".service"}
NAMES = {"CMakeLists.txt", "varnel.map.in", "varnel.pc.in", "varnelConfig.cmake.in"}
# Build trees, the package build's own trees, and fuzzer inputs (data).
SKIP = {".git", "corpus", "tmp", ".debhelper"}


def sources(root):
    for path in sorted(root.rglob("*")):
        rel = path.relative_to(root)
        if any(part in SKIP or part.startswith(("build", "obj-")) for part in rel.parts[:-1]):
            continue
        if not path.is_file() or path.is_symlink():
            continue
        if path.suffix in SUFFIXES or path.name in NAMES:
            yield path
        elif path.suffix == "" and path.read_bytes()[:2] == b"#!":
            yield path


def first_comment_line(path):
    lines = path.read_text(errors="replace").splitlines()
    if lines and lines[0].startswith("#!"):
        lines = lines[1:]
    return lines[0] if lines else ""


def main():
    root = Path(sys.argv[1]).resolve()
    missing = [str(p.relative_to(root)) for p in sources(root) if TAG not in first_comment_line(p)]
    if missing:
        print(f"{len(missing)} sources without `{TAG}` in their first comment line:")
        print("\n".join("  " + m for m in missing))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
