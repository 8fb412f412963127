#!/usr/bin/env python3
"""Checks the CPU self-test against its stored expected output. The harness's lines are in one file,
where each "@kernels" line stands for the whole of the other file, the instruction kernels' lines
(the same in every mode). --orva runs the guest program and compares its COM1 output with the two
put together; --native runs the kernels' native build and compares its output with the second."""
import argparse
import difflib
import subprocess
import sys


def show_diff(expected, got, what):
    diff = list(difflib.unified_diff(expected, got, "expected", what, lineterm="", n=1))
    print("\n".join(diff[:200]))
    if len(diff) > 200:
        print(f"... {len(diff) - 200} more diff lines")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--expected", help="the harness's lines (with --orva)")
    ap.add_argument("--kernels", required=True, help="the kernels' lines")
    ap.add_argument("--orva", help="the emulator; the remaining arguments are its command line")
    ap.add_argument("--native", help="the native build of the kernels")
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("args", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    with open(a.kernels) as f:
        kernels = f.read().splitlines()
    if a.native:
        got = subprocess.run([a.native], stdout=subprocess.PIPE, check=True,
                             timeout=a.timeout).stdout.decode().splitlines()
        if got != kernels:
            print(f"FAIL: the host CPU's results differ from {a.kernels}")
            show_diff(kernels, got, "host CPU")
            return 1
        print(f"{len(got)} lines match the host CPU")
        return 0
    expected = []
    with open(a.expected) as f:
        for line in f.read().splitlines():
            expected += kernels if line == "@kernels" else [line]
    args = a.args[1:] if a.args and a.args[0] == "--" else a.args
    try:
        p = subprocess.run([a.orva] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=a.timeout)
    except subprocess.TimeoutExpired as e:
        sys.stdout.write((e.stdout or b"").decode("utf-8", "replace")[-4000:])
        print(f"FAIL: timed out after {a.timeout} s")
        return 1
    got = p.stdout.decode("utf-8", "replace").splitlines()
    if p.returncode != 0 or got != expected:
        print(f"FAIL: exit status {p.returncode}; output differs from {a.expected}")
        show_diff(expected, got, "orva")
        return 1
    print(f"{len(got)} lines match {a.expected}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
