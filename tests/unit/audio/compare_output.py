#!/usr/bin/env python3
"""Runs a command and checks that it exits 0 with exactly the golden file's text on stdout."""
import difflib
import subprocess
import sys

golden_path, cmd = sys.argv[1], sys.argv[2:]
with open(golden_path, encoding="utf-8") as f:
    golden = f.read()
run = subprocess.run(cmd, capture_output=True, text=True, timeout=20, check=False)
if run.returncode != 0:
    sys.exit(f"exit status {run.returncode}, expected 0\n{run.stderr}")
if run.stdout != golden:
    sys.stdout.writelines(difflib.unified_diff(golden.splitlines(True), run.stdout.splitlines(True),
                                               "golden", "output"))
    sys.exit("the output differs from the golden text")
