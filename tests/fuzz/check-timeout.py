#!/usr/bin/env python3
"""A harness whose input hangs ends as libFuzzer's timeout, with that input kept as an artifact,
rather than running on until the test's own limit. The harness, run with ORVA_FUZZ_HANG set,
never returns from the input "hang"; it is fuzzed from a corpus holding only that input."""

import argparse
import os
import shutil
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--harness", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=2, help="libFuzzer's limit for one input (s)")
    args = ap.parse_args()
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    corpus, artifacts = os.path.join(work, "corpus"), os.path.join(work, "artifacts") + "/"
    os.makedirs(corpus)
    os.makedirs(artifacts)
    with open(os.path.join(corpus, "hang"), "wb") as f:
        f.write(b"hang")
    env = dict(os.environ, ORVA_FUZZ_HANG="1", TMPDIR=work,
               ASAN_OPTIONS="detect_leaks=0:" + os.environ.get("ASAN_OPTIONS", ""))
    cmd = [args.harness, f"-timeout={args.timeout}", "-detect_leaks=0", f"-artifact_prefix={artifacts}",
           "-max_total_time=60", corpus]
    # Far past libFuzzer's limit, which a working one reaches within two of its periods.
    try:
        p = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=120)
    except subprocess.TimeoutExpired:
        print(f"FAIL: the hanging input ran for 120 s; libFuzzer's {args.timeout} s limit never fired")
        return 1
    out = p.stdout.decode("utf-8", "replace")
    kept = [n for n in os.listdir(artifacts) if n.startswith("timeout-")]
    errors = []
    if p.returncode == 0:
        errors.append("the harness exited 0")
    if "ERROR: libFuzzer: timeout" not in out:
        errors.append("no libFuzzer timeout report")
    if len(kept) != 1 or open(os.path.join(artifacts, kept[0]), "rb").read() != b"hang":
        errors.append(f"the input was not kept as one timeout artifact: {kept}")
    if not errors:
        print(f"the hanging input ended as libFuzzer's timeout and was kept as {kept[0]}")
        return 0
    sys.stdout.write("\n".join(out.splitlines()[-40:]) + "\n")
    print("FAIL: " + "; ".join(errors))
    return 1


if __name__ == "__main__":
    sys.exit(main())
