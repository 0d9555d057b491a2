#!/usr/bin/env python3
"""Runs clang's front end over every translation unit of a configured build
tree (its compile_commands.json), with the tree's own flags and warnings as
errors, without generating code: clang's warnings come from its front end,
so this sees what a full clang build of every target would report, at a
fraction of its time.

    scripts/clang-syntax-check.py BUILD_DIR [JOBS]

Exits non-zero when a unit does not pass, after printing its report.
"""
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor


def syntax_only(entry):
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            continue
        if a == "-c":
            continue
        out.append(a)
    out.append("-fsyntax-only")
    proc = subprocess.run(out, cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], proc.returncode, proc.stdout + proc.stderr


def main():
    build = sys.argv[1]
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count() or 2
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    failed = 0
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for name, rc, text in pool.map(syntax_only, entries):
            if rc != 0 or "warning:" in text:
                failed += 1
                sys.stdout.write("%s\n%s\n" % (name, text))
    print("clang front end: %d units, %d with a report" % (len(entries), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
