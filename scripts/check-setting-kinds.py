#!/usr/bin/env python3
"""Checks that a settings table entry whose kind does not match the type of its
variable fails to compile, while the matching entry compiles.

Usage: check-setting-kinds.py <C++ compiler>"""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE = os.path.join(ROOT, "tests", "build_rules", "setting_kind_mismatch.cc")


def compile_source(compiler, *defines):
    command = [compiler, "-std=c++20", "-fsyntax-only", "-I", ROOT, *defines, SOURCE]
    return subprocess.run(command, capture_output=True, text=True)


def main():
    compiler = sys.argv[1] if len(sys.argv) > 1 else "c++"
    good = compile_source(compiler)
    if good.returncode != 0:
        print("the matching entry does not compile:\n" + good.stderr)
        return 1
    bad = compile_source(compiler, "-DWRONG_KIND")
    if bad.returncode == 0:
        print("an entry of the wrong kind compiled")
        return 1
    if "constant" not in bad.stderr:
        print("the wrong kind failed for another reason:\n" + bad.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
