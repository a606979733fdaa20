#!/usr/bin/env python3
"""Checks that the logger's printf-style calls check their format against the
arguments when compiling: each planted mismatch (and a format known only at run
time) must fail to compile, naming the fault, while the matching calls compile.

Usage: check-log-formats.py <C++ compiler>"""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE = os.path.join(ROOT, "tests", "build_rules", "log_format_mismatch.cc")

# PLANT number of tests/build_rules/log_format_mismatch.cc: what the compiler
# must say (any one of the texts: gcc and clang word some faults apart).
PLANTED = {
    1: ["format_has_too_few_arguments"],
    2: ["format_has_too_many_arguments"],
    3: ["format_argument_type_does_not_match_conversion"],
    4: ["format_argument_type_does_not_match_conversion"],
    5: ["format_argument_type_does_not_match_conversion"],
    6: ["format_uses_unknown_or_reserved_conversion"],
    7: ["format_ends_inside_a_conversion"],
    8: ["could not convert", "no matching function"],
}


def start_compile(compiler, plant):
    command = [compiler, "-std=c++20", "-fsyntax-only", "-I", ROOT, f"-DPLANT={plant}", SOURCE]
    return subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def main():
    compiler = sys.argv[1] if len(sys.argv) > 1 else "c++"
    # The compiles are independent: run them side by side.
    runs = {plant: start_compile(compiler, plant) for plant in [0, *PLANTED]}
    results = {}
    for plant, run in runs.items():
        errors = run.communicate()[1]
        results[plant] = (run.returncode, errors)
    status, errors = results[0]
    if status != 0:
        print("the matching calls do not compile:\n" + errors)
        return 1
    failed = 0
    for plant, expected in PLANTED.items():
        status, errors = results[plant]
        if status == 0:
            print(f"planted mismatch {plant} compiled")
            failed = 1
        elif not any(text in errors for text in expected):
            print(f"planted mismatch {plant} failed without naming {expected[0]}:\n{errors}")
            failed = 1
    return failed


if __name__ == "__main__":
    sys.exit(main())
