#!/usr/bin/env python3
"""Runs a display guest program under orva-screendump and compares the PPM it writes, pixel by
pixel, with the picture the program must show, computed here from the same pattern and register
values (tests/guest/vga-guest.h).

  check-screen.py --runner RUNNER --scene SCENE [--expect REGEX] [--kill-after S]
                  [--snapshot | --snapshot-at TEXT [--monitor LINE]...] [--refresh]
                  -- ORVA-ARGUMENTS...

With --snapshot the program runs with a disk, the runner saves a snapshot when it powers off,
and a second run loads that snapshot with -loadvm (the guest then halts, so it is ended by
SIGTERM): both screens must be the scene. With --snapshot-at TEXT the snapshot is taken instead
through the monitor once the output shows TEXT, the --monitor lines are typed after it, and
after the load they are typed again: the program goes on from the snapshot to the same screen.
With --refresh the runner refreshes the display as a front-end would (an adapter that adopts its
mode only on a refresh needs it).
"""
import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time


def pattern(n):
    return ((n * 7) ^ (n >> 5) ^ (n >> 11)) & 0xFF


def x6to8(v):
    return ((v & 0x3F) << 2) | (v & 1) | ((v & 1) << 1)


def dac(i):
    """The DAC ramp the programs load, as 8-bit components."""
    return (x6to8(i & 63), x6to8((i >> 2) & 63), x6to8((255 - i) >> 2))


class Image:
    def __init__(self, width, height):
        self.width, self.height = width, height
        self.pixels = bytearray(width * height * 3)

    def put(self, x, y, rgb):
        o = (y * self.width + x) * 3
        self.pixels[o:o + 3] = bytes(rgb)


def scene_vbe(bpp):
    xres, yres, virt, xoff, yoff = 96, 64, 320, 24, 8
    bytes_pp = (bpp + 7) // 8
    line = virt * bytes_pp
    start = yoff * line + xoff * bytes_pp
    img = Image(xres, yres)
    for y in range(yres):
        for x in range(xres):
            o = start + y * line + x * bytes_pp
            if bpp == 8:
                rgb = dac(pattern(o))
            elif bpp in (15, 16):
                v = pattern(o) | pattern(o + 1) << 8
                if bpp == 15:
                    rgb = ((v >> 7) & 0xF8, (v >> 2) & 0xF8, (v << 3) & 0xF8)
                else:
                    rgb = ((v >> 8) & 0xF8, (v >> 3) & 0xFC, (v << 3) & 0xF8)
            else:
                rgb = (pattern(o + 2), pattern(o + 1), pattern(o))
            img.put(x, y, rgb)
    return img


def scene_mode13():
    img = Image(640, 400)
    for y in range(400):
        for x in range(640):
            img.put(x, y, dac(pattern((y // 2) * 320 + x // 2)))
    return img


def scene_planar():
    img = Image(640, 480)
    for y in range(480):
        for x in range(640):
            col, bit = x // 8, x % 8
            band = y if y < 180 else y - 180
            if y >= 240:
                c = 0
            elif band < 60:
                c = col & 15
            elif band < 90:
                c = 9
            elif band < 120:
                c = 15 if bit < 4 else 0
            else:
                c = 12 if 2 <= bit <= 5 else 0
            img.put(x, y, dac(c))
    return img


def scene_text(cell):
    img = Image(80 * cell, 400)
    for cy in range(25):
        for cx in range(80):
            i = cy * 80 + cx
            ch, attr = (3 * i) & 0xFF, (7 * i + 1) & 0xFF
            fg, bg = dac(attr & 15), dac(attr >> 4)
            for line in range(16):
                g = ((37 * ch) ^ (11 * line)) & 0xFF
                if attr & 8:
                    g ^= 0x5A
                if i == 291 and 13 <= line <= 14:
                    g = 0xFF
                ninth = (g & 1) if (0xB0 <= ch <= 0xDF or (i == 291 and 13 <= line <= 14)) else 0
                for px in range(cell):
                    on = (g >> (7 - px)) & 1 if px < 8 else ninth
                    img.put(cx * cell + px, cy * 16 + line, fg if on else bg)
    return img


def scene_cga():
    img = Image(640, 400)
    ar = [0x00, 0x13, 0x15, 0x17]
    for y in range(400):
        r = y // 2
        for x in range(640):
            x320 = x // 2
            n = (r >> 1) * 80 + (r & 1) * 0x2000 + x320 // 4
            pix = (pattern(n) >> (6 - 2 * (x320 & 3))) & 3
            img.put(x, y, dac(ar[pix]))
    return img


def scene_black(width, height):
    return Image(width, height)


def scene_cirrus(bpp, bus):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import cirrus_scene
    return cirrus_scene.scene(bpp, bus, Image, dac)


def scene_vmware(name):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import vmware_scene
    return vmware_scene.scene(name, Image)


SCENES = {
    "vbe8": lambda: scene_vbe(8), "vbe15": lambda: scene_vbe(15), "vbe16": lambda: scene_vbe(16),
    "vbe24": lambda: scene_vbe(24), "vbe32": lambda: scene_vbe(32), "mode13": scene_mode13,
    "planar": scene_planar, "text9": lambda: scene_text(9), "text8": lambda: scene_text(8),
    "cga": scene_cga, "black640x480": lambda: scene_black(640, 480),
    **{f"cirrus{bpp}-{bus}": (lambda bpp=bpp, bus=bus: scene_cirrus(bpp, bus))
       for bpp in (8, 15, 16, 24, 32) for bus in ("pci", "isa")},
    **{f"vmware-{name}": (lambda name=name: scene_vmware(name)) for name in ("1024", "320", "hostile", "resume")},
}


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    m = re.match(rb"P6\n(\d+) (\d+)\n255\n", data)
    if not m:
        raise ValueError(f"{path}: not a binary PPM with maxval 255")
    w, h = int(m.group(1)), int(m.group(2))
    pixels = data[m.end():]
    if len(pixels) != w * h * 3:
        raise ValueError(f"{path}: {len(pixels)} pixel bytes for {w}x{h}")
    return w, h, pixels


def compare(path, want):
    w, h, got = read_ppm(path)
    if (w, h) != (want.width, want.height):
        return f"screen is {w}x{h}, expected {want.width}x{want.height}"
    if got == bytes(want.pixels):
        return None
    bad = [i for i in range(0, len(got), 3) if got[i:i + 3] != want.pixels[i:i + 3]]
    i = bad[0]
    x, y = (i // 3) % w, (i // 3) // w
    return (f"{len(bad)} pixels differ; first at ({x}, {y}): got {tuple(got[i:i + 3])}, "
            f"expected {tuple(want.pixels[i:i + 3])}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runner", required=True)
    ap.add_argument("--scene", required=True, choices=sorted(SCENES))
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--snapshot", action="store_true")
    ap.add_argument("--snapshot-at", metavar="TEXT", help="save the snapshot through the monitor once the "
                    "output shows TEXT, then type the --monitor lines (after the load, too)")
    ap.add_argument("--monitor", action="append", default=[], metavar="LINE")
    ap.add_argument("--refresh", action="store_true")
    ap.add_argument("--kill-after", type=float, help="send SIGTERM after this many seconds")
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    args = a.command[1:] if a.command and a.command[0] == "--" else a.command
    refresh = ["--refresh"] if a.refresh else []
    with tempfile.TemporaryDirectory() as tmp:
        if not a.snapshot and not a.snapshot_at:
            return run_and_compare(a, a.runner, os.path.join(tmp, "screen.ppm"), refresh, args, a.kill_after)
        disk = os.path.join(tmp, "disk.ocow2")
        if subprocess.run([a.runner, "--make-disk", disk]).returncode != 0:
            print("FAIL: could not make the snapshot disk")
            return 1
        drive = ["-hda", disk]
        if a.snapshot_at:
            sock = os.path.join(tmp, "monitor.sock")
            drive += ["-monitor", f"unix:{sock},server,nowait"]
            saving = lambda out: monitor_session(sock, out, a.snapshot_at, ["savevm screen"] + a.monitor, a.timeout)
            if run_and_compare(a, a.runner, os.path.join(tmp, "saved.ppm"), refresh, args + drive, None, saving):
                return 1
            loaded = lambda out: monitor_session(sock, out, None, a.monitor, a.timeout)
            return run_and_compare(a, a.runner, os.path.join(tmp, "loaded.ppm"), refresh,
                                   args + drive + ["-loadvm", "screen"], None, loaded)
        if run_and_compare(a, a.runner, os.path.join(tmp, "saved.ppm"), refresh + ["--savevm", "screen"],
                           args + drive, a.kill_after):
            return 1
        a.expect = []
        return run_and_compare(a, a.runner, os.path.join(tmp, "loaded.ppm"), refresh,
                               args + drive + ["-loadvm", "screen"], 2.0)


def monitor_session(path, output, wait_text, lines, timeout):
    """Waits until the program's output (a callable) shows wait_text, then types the lines on
    the monitor at path, each after the prompt."""
    deadline = time.monotonic() + timeout
    while wait_text and wait_text not in output():
        if time.monotonic() > deadline:
            raise RuntimeError(f"the output never showed {wait_text!r}")
        time.sleep(0.05)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    while True:
        try:
            s.connect(path)
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    s.settimeout(timeout)
    buf = b""
    for line in [None] + lines:
        if line is not None:
            s.sendall(line.encode() + b"\r")
            buf = b""
        while not (buf.endswith(b"(orva) ") and (line is None or b"\r\n" in buf)):
            chunk = s.recv(65536)
            if not chunk:
                raise RuntimeError(f"the monitor closed after {buf!r}")
            buf += chunk
    s.close()


def run_and_compare(a, runner, dump, runner_args, args, kill_after, session=None):
    """Runs the runner and compares its screen; session (given a callable returning the output
    so far) runs while the program does."""
    cmd = [runner, "--dump", dump] + runner_args + ["--"] + args
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    chunks = []
    reader = threading.Thread(target=lambda: chunks.extend(iter(lambda: p.stdout.read1(65536), b"")))
    reader.start()
    errors = []
    if session:
        try:
            session(lambda: b"".join(chunks).decode("utf-8", "replace"))
        except (OSError, RuntimeError) as e:
            errors.append(f"monitor session: {e}")
    try:
        p.wait(timeout=kill_after or a.timeout)
    except subprocess.TimeoutExpired:
        if not kill_after:
            p.kill()
            errors.append("timed out")
        else:
            p.send_signal(signal.SIGTERM)
        p.wait(timeout=a.timeout)
    reader.join()
    out = b"".join(chunks).decode("utf-8", "replace")
    sys.stdout.write(out)
    if p.returncode != 0 and not errors:
        errors.append(f"exit status {p.returncode}")
    for r in a.expect:
        if not re.search(r, out, re.M):
            errors.append(f"output does not match {r!r}")
    if not errors:
        if not os.path.exists(dump):
            errors.append("no screen dump was written")
        else:
            diff = compare(dump, SCENES[a.scene]())
            if diff:
                errors.append(diff)
    if errors:
        print("FAIL: " + "; ".join(errors) + f"\ncommand: {' '.join(cmd)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
