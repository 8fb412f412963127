#!/usr/bin/env python3
"""The host side of the balloon system test (guest_peer.py): when the guest says "ready", the
monitor's "balloon 96" inflates the balloon and "info balloon" must come to show actual=96; once
the guest has measured its memory, "balloon 128" deflates it back to actual=128. Each change is
waited for on the balloon's own report, with a deadline. Arguments after the options go to
run-system-test.py as they are."""
import argparse
import sys
import time

from guest_peer import PeerError, run

RAM_MB, INFLATED_MB = 128, 96
DEADLINE = 60  # seconds for the guest's driver to reach a target


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("runner", nargs=argparse.REMAINDER)
    a = ap.parse_args()

    def dialogue(console, mon, problems):
        def resize(mb):
            out = mon.cmd("balloon %d" % mb)
            if out:
                raise PeerError("balloon %d: %r" % (mb, out))
            want = "balloon: actual=%d" % mb
            end = time.monotonic() + DEADLINE
            while True:
                got = mon.cmd("info balloon").strip()
                if got == want:
                    return got
                if time.monotonic() > end:
                    raise PeerError("info balloon still says %r %d s after balloon %d" % (got, DEADLINE, mb))
                time.sleep(0.2)

        console.expect("ready")
        before = mon.cmd("info balloon").strip()
        if before != "balloon: actual=%d" % RAM_MB:
            problems.append("before inflating, info balloon says %r" % before)
        console.send("inflated: " + resize(INFLATED_MB))
        console.expect("measured")
        console.send("deflated: " + resize(RAM_MB))

    return run(a.work, a.runner, dialogue)


if __name__ == "__main__":
    sys.exit(main())
