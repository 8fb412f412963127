#!/usr/bin/env python3
"""Process tests of the alarm timer choice and the termination signals.

  signal_process.py sigterm ORVA ARGS...   orva must keep running until SIGTERM, then exit 0.
                                           Exits 77 (skipped) when orva ends on its own first,
                                           which it does while no machine can be built.
  signal_process.py alarm ORVA ARGS...     start-up must get past the alarm timer: either orva
                                           keeps running, or it stops later without the alarm
                                           timer's failure message.
"""
import signal
import subprocess
import sys
import time

SKIP = 77
ALARM_FAILURE = "could not initialize alarm timer"


def start(cmd):
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def wait_exit(p, seconds):
    try:
        return p.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        return None


def output(p):
    return p.stdout.read().decode("utf-8", "replace")


def main():
    mode, cmd = sys.argv[1], sys.argv[2:]
    p = start(cmd)
    status = wait_exit(p, 1.5)
    if mode == "sigterm":
        if status is not None:
            sys.stdout.write(output(p))
            print(f"SKIP: orva ended by itself (status {status}) before it could be signalled")
            return SKIP
        p.send_signal(signal.SIGTERM)
        status = wait_exit(p, 10)
        sys.stdout.write(output(p))
        if status is None:
            p.kill()
            print("FAIL: orva did not end after SIGTERM")
            return 1
        if status != 0:
            print(f"FAIL: exit status {status} after SIGTERM, expected 0")
            return 1
        return 0
    if mode == "alarm":
        if status is None:
            p.kill()
            p.wait()
            return 0
        out = output(p)
        sys.stdout.write(out)
        if ALARM_FAILURE in out:
            print("FAIL: no alarm timer could be started")
            return 1
        return 0
    print(f"unknown mode {mode}")
    return 2


if __name__ == "__main__":
    sys.exit(main())
