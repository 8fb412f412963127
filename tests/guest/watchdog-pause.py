#!/usr/bin/env python3
"""Runs orva until its output shows the expected text, then checks that for the quiet time no more
output comes and the process stays up (a paused machine), and ends it."""
import argparse
import os
import re
import select
import subprocess
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--expect", required=True, help="regex the output must reach first")
    ap.add_argument("--quiet", type=float, default=2.0, help="seconds without output while staying up")
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.command[1:] if a.command and a.command[0] == "--" else a.command
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    fd = p.stdout.fileno()
    out = b""

    def read_for(seconds, stop_re=None):
        nonlocal out
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if stop_re and re.search(stop_re, out.decode("utf-8", "replace"), re.M):
                return True
            r, _, _ = select.select([fd], [], [], max(0.0, end - time.monotonic()))
            if r:
                chunk = os.read(fd, 4096)
                if not chunk:
                    return False
                out += chunk
        return False

    try:
        if not read_for(a.timeout, a.expect):
            sys.stdout.write(out.decode("utf-8", "replace"))
            print(f"FAIL: the output never matched {a.expect!r}")
            return 1
        seen = len(out)
        read_for(a.quiet)
        text = out.decode("utf-8", "replace")
        sys.stdout.write(text)
        if len(out) != seen:
            print("FAIL: output went on after the expected text: " + repr(out[seen:].decode("utf-8", "replace")))
            return 1
        if p.poll() is not None:
            print(f"FAIL: orva ended with status {p.returncode} instead of staying up")
            return 1
        return 0
    finally:
        if p.poll() is None:
            p.kill()
        p.wait()


if __name__ == "__main__":
    sys.exit(main())
