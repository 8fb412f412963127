#!/usr/bin/env python3
"""Runs orva's SDL window on a private Xvfb server (no window manager, -no-frame, so the window
sits at 0,0) under the screen-dump runner and drives it like a user: a screenshot of the window
must equal the runner's dump of the screen; keys typed with xdotool must reach the guest's
keyboard controller as the scancodes of the key's position, or of the layout with -k de; Ctrl+Alt+2
must show COM2's "vc" console, whose keys then reach COM2.
Usage: sdl-xvfb.py SCREENDUMP-RUNNER GUEST_BIN"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from frontend_run import log_lines, logged_bytes, screenshot, start_xvfb, verdict, wait_for, window_is


def read_ppm(path):
    data = open(path, "rb").read()
    parts = data.split(b"\n", 3)
    width, height = map(int, parts[1].split())
    body = parts[3]
    return width, height, [[(body[3 * (y * width + x)] << 16) | (body[3 * (y * width + x) + 1] << 8) |
                            body[3 * (y * width + x) + 2] for x in range(width)] for y in range(height)]


class Run:
    def __init__(self, runner, guest, work, env, extra):
        self.log = os.path.join(work, "com1-%d.log" % len(os.listdir(work)))
        self.dump = self.log + ".ppm"
        open(self.log, "w").close()
        self.env = env
        cmd = [runner, "--dump", self.dump, "--", "-vga", "std", "-sdl", "-no-frame", "-bios", guest,
               "-serial", "file:" + self.log, "-serial", "vc:80Cx24C", "-monitor", "null", "-parallel", "none"] + extra
        self.proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        wait_for("the guest", lambda: "console-io: ready" in open(self.log).read())
        subprocess.run(["xdotool", "mousemove", "200", "100"], env=env, check=True)

    def lines(self):
        return log_lines(self.log)

    def typed(self, keys, prefix="kbd ", count=0):
        """What the guest reports after the keys: at least count bytes when they come within
        10 s (a loaded machine refreshes late), then whatever follows within 0.5 s. Bytes of the
        keys before, still arriving, are let through first so that they are not counted here."""
        for _ in range(20):
            before = len(self.lines())
            time.sleep(0.25)
            if len(self.lines()) == before:
                break
        start = len(self.lines())
        subprocess.run(["xdotool", "key", "--delay", "60"] + keys, env=self.env, check=True)
        got = lambda: logged_bytes(self.log, start, prefix)
        try:
            wait_for("%d bytes" % count, lambda: len(got()) >= count, 10)
        except AssertionError:
            pass
        time.sleep(0.5)
        return got()

    def title_becomes(self, title):
        try:
            return wait_for("the caption %r" % title, lambda: self.title() == title, 10)
        except AssertionError:
            return False

    def title(self):
        window = subprocess.run(["xdotool", "search", "--name", "ORVA"], env=self.env, check=True,
                                stdout=subprocess.PIPE).stdout.split()[0]
        return subprocess.run(["xdotool", "getwindowname", window], env=self.env, check=True,
                              stdout=subprocess.PIPE).stdout.decode().strip()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        out = self.proc.communicate(timeout=20)[0].decode("utf-8", "replace")
        return self.proc.returncode, out


def attempt(runner, guest):
    """One run of the whole scenario on a server of its own: the failures and the work files."""
    work = tempfile.mkdtemp(prefix="orva-sdl-")
    xvfb, display = start_xvfb(work)
    env = dict(os.environ, DISPLAY=display)
    env.pop("SDL_VIDEODRIVER", None)
    errors = []

    def check(cond, text):
        if not cond:
            errors.append(text)

    try:
        run = Run(runner, guest, work, env, [])
        # The window opens at 640x480 and takes the text mode's size at a refresh after the
        # guest's ready line; it shows the guest's screen once a refresh drew it: two screenshots
        # alike with something drawn (a loaded host refreshes late, not never).
        wait_for("the window at 720x400", lambda: window_is(env, "ORVA", (720, 400)))
        shots = [screenshot(env)]

        def settled():
            shots.append(screenshot(env))
            return shots[-1] == shots[-2] and any(p for row in shots[-1][:400] for p in row[:720])
        wait_for("the guest's screen in the window", settled)
        shot = shots[-1]
        # (xdotool lets go of Shift before the letter; SDL reports Num Lock turning on as a key
        # press only, which becomes a whole stroke.)
        got = run.typed(["a", "y", "shift+a", "Up", "Home", "F1", "Num_Lock"], count=20)
        check(got == ["1e", "9e", "15", "95", "2a", "1e", "aa", "9e", "e0", "48", "e0", "c8",
                      "e0", "47", "e0", "c7", "3b", "bb", "45", "c5"], "keys without a layout gave %s" % got)
        # Ctrl+Alt alone grabs the pointer and keyboard (the caption says how to leave) and
        # lets go of the modifiers in the guest; again, and the grab ends.
        got = run.typed(["ctrl+alt"], count=4)
        check(got == ["1d", "38", "9d", "b8"], "Ctrl+Alt reached the guest as %s" % got)
        check(run.title_becomes("ORVA - Press Ctrl-Alt to exit grab"), "grabbed, the caption is %r" % run.title())
        run.typed(["ctrl+alt"], count=4)
        check(run.title_becomes("ORVA"), "after the grab, the caption is %r" % run.title())
        got = run.typed(["ctrl+alt+2"], count=4)
        check(got == ["1d", "38", "9d", "b8"], "Ctrl+Alt+2 reached the guest as %s" % got)
        # COM2's console is up once the window took its size and its label line, on its blue
        # background, is drawn.
        wait_for("the console's window at 640x384", lambda: window_is(env, "ORVA", (640, 384)))
        console = wait_for("COM2's console in the window", lambda: (lambda c: c if any(
            c[y][x] == 0x0000aa for y in range(16) for x in range(120)) else None)(screenshot(env)))
        got = run.typed(["h", "i", "Return"], prefix="com2 ", count=3)
        check(got == ["68", "69", "0d"], "COM2 received %s" % got)
        got = run.typed(["ctrl+alt+1"])
        status, out = run.stop()
        check(status == 0, "the runner ended with %d: %s" % (status, out))
        width, height, dump = read_ppm(run.dump)
        check((width, height) == (720, 400), "the dump is %dx%d" % (width, height))
        diff = sum(1 for y in range(height) for x in range(width) if shot[y][x] != dump[y][x])
        check(diff == 0, "%d pixels of the window differ from the screen dump" % diff)
        check(shot[0][width] == 0 and shot[height][0] == 0, "the window is larger than the screen")
        # The text console: its label line has the blue background, and it is 640x384.
        check(any(console[y][x] == 0x0000aa for y in range(16) for x in range(120)),
              "no blue label background on the text console")
        check(console[383][639] != console[383][640] or console[383][640] == 0, "the console window is not 640 wide")

        run = Run(runner, guest, work, env, ["-k", "de"])
        got = run.typed(["a", "y", "z"], count=6)
        check(got == ["1e", "9e", "2c", "ac", "15", "95"], "keys with -k de gave %s" % got)
        run.stop()
    except AssertionError as e:
        errors.append(str(e))
    finally:
        xvfb.terminate()
        xvfb.wait()
    return errors, work


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    runner, guest = sys.argv[1:]
    for tool in ("Xvfb", "xdotool", "xwd"):
        if not shutil.which(tool):
            sys.exit("sdl-xvfb: %s is not installed (scripts/install-deps installs it)" % tool)
    errors, work = attempt(runner, guest)
    return verdict("sdl-xvfb", errors, work)


if __name__ == "__main__":
    sys.exit(main())
