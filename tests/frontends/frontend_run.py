"""What the front-end drivers share: waiting for a condition, and the verdict at the end."""
import shutil
import time


def wait_for(what, check, timeout=20):
    """Polls check until it gives a true value, which is returned; fails after timeout s."""
    end = time.time() + timeout
    while time.time() < end:
        r = check()
        if r:
            return r
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def verdict(name, errors, work):
    """Prints the failures (keeping the work files) or removes the work files; the exit status."""
    if errors:
        for e in errors:
            print("FAIL:", e)
        print("work files kept in", work)
        return 1
    shutil.rmtree(work)
    print("%s: ok" % name)
    return 0
