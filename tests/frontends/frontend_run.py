"""What the front-end drivers share: waiting for a condition, reading the guest's log, a private
Xvfb server and its screenshots, and the verdict at the end."""
import os
import re
import shutil
import struct
import subprocess
import time


def log_lines(path):
    """The whole lines of a log orva is still writing: a last line without its newline may be
    half-written, so it waits for the next look."""
    return open(path).read().split("\n")[:-1]


def logged_bytes(path, start, prefix):
    """The bytes of the lines from line start on that begin with prefix ("kbd " and the like)."""
    return [l.split()[1] for l in log_lines(path)[start:] if l.startswith(prefix)]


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


def start_xvfb(work):
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                             "-noreset"], pass_fds=(w,), stderr=open(os.path.join(work, "xvfb.log"), "w"))
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        c = os.read(r, 1)
        if not c:
            raise AssertionError("Xvfb did not start")
        number += c
    os.close(r)
    return xvfb, ":" + number.decode().strip()


def window_is(env, name, size):
    """Whether the top-level window named name and each window inside it are viewable at size
    (width, height). xwd reads every window of its own visual apart, so a window resized while it
    reads fails with BadMatch: a screenshot waits for the size the window ends at."""
    found = subprocess.run(["xdotool", "search", "--name", name], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
    if found.returncode or not found.stdout.split():
        return False
    window = found.stdout.split()[0]
    info = subprocess.run(["xwininfo", "-id", window, "-tree", "-stats"], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)
    if info.returncode:
        return False
    text = info.stdout.decode()
    own = (re.search(r"Width: (\d+)", text), re.search(r"Height: (\d+)", text))
    if not all(own) or "IsViewable" not in text:
        return False
    sizes = [(int(own[0].group(1)), int(own[1].group(1)))]
    sizes += [(int(w), int(h)) for w, h in re.findall(r"^\s+0x[0-9a-f]+ .*\)\s+(\d+)x(\d+)[+-]", text, re.M)]
    return all(s == size for s in sizes)


def screenshot(env, window=None):
    """The root window (or the window of that id) as rows of 0xRRGGBB values, from xwd's dump."""
    which = ["-id", window] if window else ["-root"]
    data = subprocess.run(["xwd", "-silent"] + which, env=env, check=True, stdout=subprocess.PIPE).stdout
    f = struct.unpack(">25I", data[:100])
    header_size, width, height, bpp, bpl, ncolors = f[0], f[4], f[5], f[11], f[12], f[19]
    byte_order = f[7]
    rmask, gmask, bmask = f[14], f[15], f[16]
    if bpp not in (24, 32):
        raise AssertionError("xwd gave %d bits per pixel" % bpp)
    pixels = data[header_size + 12 * ncolors:]
    size = bpp // 8
    order = "little" if byte_order == 0 else "big"

    def shift(mask):
        return (mask & -mask).bit_length() - 1

    rs, gs, bs = shift(rmask), shift(gmask), shift(bmask)
    rows = []
    for y in range(height):
        base = y * bpl
        line = [int.from_bytes(pixels[base + size * x:base + size * x + size], order) for x in range(width)]
        rows.append([(((p & rmask) >> rs) << 16) | (((p & gmask) >> gs) << 8) | ((p & bmask) >> bs) for p in line])
    return rows
