#!/usr/bin/env python3
"""Runs one orva command line and checks its exit status and output (stdout and stderr together),
and the exact contents of files it writes."""
import argparse
import os
import re
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--status", type=int, default=0, help="expected exit status")
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--expect", action="append", default=[], help="regex that must match the output")
    ap.add_argument("--reject", action="append", default=[], help="regex that must not match the output")
    ap.add_argument("--input", default=None, help="text fed to standard input")
    ap.add_argument("--file", action="append", default=[],
                    help="PATH=TEXT: the run must leave exactly TEXT in PATH (removed before the run)")
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.command[1:] if a.command and a.command[0] == "--" else a.command
    files = [f.split("=", 1) for f in a.file]
    for path, _ in files:
        if os.path.exists(path):
            os.remove(path)
    try:
        p = subprocess.run(cmd, input=(a.input.encode() if a.input is not None else None),
                           stdin=(None if a.input is not None else subprocess.DEVNULL),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=a.timeout)
        out, status = p.stdout.decode("utf-8", "replace"), p.returncode
    except subprocess.TimeoutExpired as e:
        out = (e.stdout or b"").decode("utf-8", "replace")
        print(out)
        print(f"FAIL: timed out after {a.timeout} s: {' '.join(cmd)}")
        return 1
    errors = []
    if status != a.status:
        errors.append(f"exit status {status}, expected {a.status}")
    for r in a.expect:
        if not re.search(r, out, re.M):
            errors.append(f"output does not match {r!r}")
    for r in a.reject:
        if re.search(r, out, re.M):
            errors.append(f"output matches rejected {r!r}")
    for path, text in files:
        try:
            with open(path, "rb") as f:
                got = f.read().decode("utf-8", "replace")
        except OSError as e:
            errors.append(f"{path}: {e.strerror}")
            continue
        if got != text:
            errors.append(f"{path} holds {got!r}, expected {text!r}")
    sys.stdout.write(out)
    if errors:
        print("FAIL: " + "; ".join(errors) + f"\ncommand: {' '.join(cmd)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
