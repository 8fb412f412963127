#!/usr/bin/env python3
"""Runs orva with -curses inside a detached tmux pane and drives it like a user: the guest's text
screen must show with its colours, centred in the pane and laid out again when the pane grows;
typed keys must reach the guest's keyboard controller as set-1 scancodes (the guest prints them
on COM1, a file); Escape 2 must show COM2's "vc" console with the guest's ANSI colour output, and
keys typed there must reach COM2. Usage: curses-tmux.py ORVA GUEST_BIN [EXTRA-ORVA-ARGS...]"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

from frontend_run import log_lines, logged_bytes, verdict, wait_for


class Pane:
    def __init__(self, command, width, height):
        self.sock = "orva-curses-%d" % os.getpid()
        self.tmux("new-session", "-d", "-x", str(width), "-y", str(height), command)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.sock, "-f", "/dev/null"] + list(args),
                              check=True, stdout=subprocess.PIPE).stdout.decode("utf-8", "replace")

    def capture(self, escapes=False):
        return self.tmux("capture-pane", "-p", *(["-e"] if escapes else []), "-t", "0").split("\n")

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "0", *keys)

    def close(self):
        subprocess.run(["tmux", "-L", self.sock, "kill-server"], stderr=subprocess.DEVNULL)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    orva, guest = sys.argv[1], sys.argv[2]
    if not shutil.which("tmux"):
        sys.exit("curses-tmux: tmux is not installed (scripts/install-deps installs it)")
    work = tempfile.mkdtemp(prefix="orva-curses-")
    log = os.path.join(work, "com1.log")
    open(log, "w").close()
    cmd = [orva, "-vga", "std", "-curses", "-bios", guest, "-serial", "file:" + log,
           "-serial", "vc:80Cx24C", "-monitor", "null", "-parallel", "none"] + sys.argv[3:]
    pane = Pane("TERM=xterm-256color " + " ".join(shlex.quote(c) for c in cmd) + "; sleep 30", 100, 30)
    errors = []

    def check(cond, text):
        if not cond:
            errors.append(text)

    def kbd_after(start):
        return logged_bytes(log, start, "kbd ")

    def typed(keys, want, literal=False):
        start = len(log_lines(log))
        pane.keys(*(["-l"] if literal else []), *keys)
        try:
            got = wait_for("scancodes of %s" % (keys,), lambda: (lambda k: k if len(k) >= len(want) else None)(kbd_after(start)), 10)
        except AssertionError:
            got = kbd_after(start)
        check(got == want, "keys %s gave %s, expected %s" % (keys, got, want))

    try:
        wait_for("the guest", lambda: "console-io: ready" in open(log).read())
        # An 80x25 screen in a 100x30 pane is centred: column 10, row 2.
        screen = wait_for("the guest's text screen",
                          lambda: (lambda s: s if len(s) > 2 and "ORVA-RED" in s[2] else None)(pane.capture()))
        check(screen[2].startswith(" " * 10 + "ORVA-RED"), "row 2 is %r" % screen[2])
        check(screen[3].startswith(" " * 16 + "GREEN-ROW1"), "row 3 is %r" % screen[3])
        check(screen[26].startswith(" " * 10 + "bottom line"), "row 26 is %r" % screen[26])
        coloured = pane.capture(escapes=True)
        # Light red on blue is bold red on blue; bold white on green likewise.
        red = re.search(r"\x1b\[([0-9;]*)m[^\x1b]*ORVA-RED", coloured[2])
        check(red and {"1", "31", "44"} <= set(";".join(re.findall(r"\x1b\[([0-9;]*)m", coloured[2][:coloured[2].find("ORVA-RED")])).split(";")),
              "ORVA-RED is not bold red on blue: %r" % coloured[2])
        check("42" in re.findall(r"\d+", coloured[3][:coloured[3].find("GREEN")]), "GREEN-ROW1 is not on green: %r" % coloured[3])

        pane.tmux("resize-window", "-t", "0", "-x", "120", "-y", "40")
        wait_for("the layout after the resize",
                 lambda: (lambda s: len(s) > 7 and s[7].startswith(" " * 20 + "ORVA-RED"))(pane.capture()))

        typed(["a"], ["1e", "9e"], literal=True)
        typed(["A"], ["2a", "1e", "9e", "aa"], literal=True)
        typed(["Up"], ["e0", "48", "e0", "c8"])
        typed(["F1"], ["3b", "bb"])
        typed(["C-c"], ["1d", "2e", "ae", "9d"])
        # Escape alone is the Escape key; Escape and a key is that key with Alt.
        typed(["Escape"], ["01", "81"])
        typed(["Escape", "x"], ["38", "2d", "ad", "b8"])

        pane.keys("Escape", "2")
        console = wait_for("COM2's console",
                           lambda: (lambda s: s if any("ALERT" in l for l in s) else None)(pane.capture()))
        check(any("serial1 console" in l for l in console), "no console label: %r" % console[:10])
        coloured = "\n".join(pane.capture(escapes=True))
        alert = coloured[:coloured.find("ALERT")]
        codes = set(";".join(re.findall(r"\x1b\[([0-9;]*)m", alert[alert.rfind("\n"):])).split(";"))
        check({"1", "31"} <= codes, "ALERT is not bold red: %r" % alert[-40:])
        start = len(log_lines(log))
        pane.keys("-l", "hi")
        pane.keys("Enter")
        got = wait_for("COM2 input", lambda: (lambda c: c if len(c) >= 3 else None)(
            logged_bytes(log, start, "com2 ")), 10)
        check(got == ["68", "69", "0a"], "COM2 received %s" % got)
        check(not kbd_after(start), "keys on the text console reached the keyboard: %s" % kbd_after(start))
    except AssertionError as e:
        errors.append(str(e))
    finally:
        screen = pane.capture()
        pane.close()
    if errors:
        print("\n".join(screen))
        print(open(log).read())
    return verdict("curses-tmux", errors, work)


if __name__ == "__main__":
    sys.exit(main())
