#!/usr/bin/env python3
"""Runs one libFuzzer harness: every input of its committed corpus once (the regression cases),
then mutation for a bounded time. Fails on a crash, a sanitizer report (leaks aside), a memory
limit passed or an input slower than the time limit; the input that did it is kept under --work
and named in the output, with the command that replays it.

The test command runs it with a fixed seed and a fresh working corpus; scripts/fuzz runs it with
--keep, so the working corpus grows from one run to the next."""

import argparse
import atexit
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

# Lines of libFuzzer and the sanitizers, picked from output that the code under test may flood
# with its own messages (every refused image prints why).
REPORT = re.compile(r"^(#\d+|INFO:|WARNING: libFuzzer|ERROR: libFuzzer|==\d+==|SUMMARY:|stat::|Running:|Executed |MS:|"
                    r"artifact_prefix|Test unit written|Base64:|    #\d+ |.*runtime error:|.*Sanitizer|"
                    r"Done \d+ runs|.*(deadly signal|timeout|out-of-memory|-fuzz-fork))")


def run(cmd, env, log_path):
    """Runs cmd with all its output copied into log_path as it comes, in large pieces, so that a
    harness whose code under test prints much never waits on this reader (and through a pipe: a
    harness may bound the size of the files it writes); then returns (status, report lines,
    last lines)."""
    with open(log_path, "wb") as log, subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE,
                                                       stderr=subprocess.STDOUT,
                                                       stdin=subprocess.DEVNULL) as p:
        while chunk := p.stdout.read1(1 << 16):
            log.write(chunk)
        status = p.wait()
    tail = collections.deque(maxlen=60)
    report = []
    lines = 0
    with open(log_path, errors="replace") as log:
        for line in log:
            lines += 1
            tail.append(line)
            if REPORT.match(line):
                report.append(line)
    # A long run's log is mostly the code's own messages: a large one keeps only what matters.
    if os.path.getsize(log_path) > (16 << 20):
        with open(log_path, "w") as log:
            log.writelines(report)
            log.write(f"... {lines} lines in all; the last ones:\n")
            log.writelines(tail)
    return status, report, list(tail)


def stats(report):
    """Executions and coverage from libFuzzer's final statistics and its last status line."""
    execs = cov = ft = corp = None
    for line in report:
        m = re.match(r"stat::number_of_executed_units: (\d+)", line)
        if m:
            execs = int(m.group(1))
        m = re.match(r"#(\d+)\s.*cov: (\d+) ft: (\d+)(?: corp: (\d+))?", line)
        if m:
            cov, ft = int(m.group(2)), int(m.group(3))
            corp = int(m.group(4)) if m.group(4) else corp
    return execs, cov, ft, corp


def fail(name, what, report, tail, replay):
    print(f"fuzz {name}: FAILED: {what}")
    print("--- libFuzzer and sanitizer lines ---")
    sys.stdout.writelines(report[-120:])
    print("--- last lines of output ---")
    sys.stdout.writelines(tail)
    if replay:
        print(f"replay: {replay}")
    print("Once fixed, commit the input into the harness's corpus as its regression case.")
    sys.exit(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--harness", required=True)
    ap.add_argument("--corpus", required=True, help="committed seeds and regression inputs")
    ap.add_argument("--work", required=True, help="working corpus, logs and crash inputs")
    ap.add_argument("--dict")
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--seed", type=int, help="libFuzzer seed (default: its own choice)")
    # Wall time, which catches a hang: the test command runs twice as many jobs as cores, and
    # there a sanitizer harness's input that takes 130 ms alone took 1.4 s (once past 2 s).
    ap.add_argument("--timeout", type=int, default=20, help="seconds one input may take")
    ap.add_argument("--rss-limit-mb", type=int, default=2048)
    ap.add_argument("--keep", action="store_true", help="keep and grow the working corpus")
    args = ap.parse_args()

    # Harnesses name files under TMPDIR (a socket path must be absolute, say): absolute paths.
    args.work, args.corpus = os.path.abspath(args.work), os.path.abspath(args.corpus)
    name = os.path.basename(args.corpus.rstrip("/"))
    os.makedirs(args.work, exist_ok=True)
    env = dict(os.environ)
    # Objects a machine keeps for its whole life are never freed: leak reports are off.
    env["ASAN_OPTIONS"] = "detect_leaks=0:allocator_may_return_null=0:" + env.get("ASAN_OPTIONS", "")
    env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1:" + env.get("UBSAN_OPTIONS", "")
    # The harness and the code under test make their scratch files (images, snapshot overlays,
    # sockets) in a directory of their own, in memory where the host has a tmpfs (the drivers'
    # many flushes then cost nothing), removed at the end whatever became of the harness.
    shm = "/dev/shm"
    tmp = tempfile.mkdtemp(prefix="orva-fuzz-", dir=shm if os.access(shm, os.W_OK) else args.work)
    atexit.register(shutil.rmtree, tmp, True)
    env["TMPDIR"] = tmp
    # A harness may bound the files it writes (RLIMIT_FSIZE) and ignore SIGXFSZ, so that a write
    # past the bound fails as on a full disk: libFuzzer must leave that signal alone.
    common = [args.harness, f"-timeout={args.timeout}", f"-rss_limit_mb={args.rss_limit_mb}",
              "-detect_leaks=0", "-handle_xfsz=0", "-print_final_stats=1"]

    # 1. Every committed input once, each named, so a regression names its file.
    inputs = sorted(os.path.join(args.corpus, f) for f in os.listdir(args.corpus)
                    if os.path.isfile(os.path.join(args.corpus, f)))
    started = time.monotonic()
    if inputs:
        status, report, tail = run(common + inputs, env, os.path.join(args.work, "regression.log"))
        if status != 0:
            last = [l for l in report if l.startswith("Running: ")]
            culprit = last[-1][len("Running: "):].strip() if last else "?"
            fail(name, f"committed input {culprit}", report, tail, " ".join(common[:3] + [culprit]))
    regression_s = time.monotonic() - started

    # 2. Mutation for a bounded time, new inputs going into the working corpus.
    if args.seconds <= 0:
        print(f"fuzz {name}: {len(inputs)} committed inputs passed in {regression_s:.1f} s")
        return
    found = os.path.join(args.work, "corpus")
    if not args.keep:
        shutil.rmtree(found, ignore_errors=True)
    os.makedirs(found, exist_ok=True)
    artifacts = os.path.join(args.work, "artifacts") + "/"
    os.makedirs(artifacts, exist_ok=True)
    cmd = common + [f"-max_total_time={args.seconds}", f"-artifact_prefix={artifacts}"]
    if args.seed is not None:
        cmd.append(f"-seed={args.seed}")
    if args.dict:
        cmd.append(f"-dict={args.dict}")
    cmd += [found, args.corpus]
    status, report, tail = run(cmd, env, os.path.join(args.work, "fuzz.log"))
    execs, cov, ft, corp = stats(report)
    if status != 0:
        written = [l for l in report if "Test unit written to" in l]
        crash = written[-1].split("Test unit written to", 1)[1].strip() if written else None
        fail(name, f"after {execs} executions, input {crash}", report, tail,
             " ".join(common[:3] + [crash]) if crash else None)
    print(f"fuzz {name}: {len(inputs)} committed inputs passed in {regression_s:.1f} s; "
          f"{args.seconds} s of mutation: {execs} executions, cov {cov} ft {ft}, corpus {corp}")


if __name__ == "__main__":
    main()
