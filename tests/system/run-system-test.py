#!/usr/bin/env python3
"""Boots the test guest in orva and checks what its script printed on the serial console.

orva runs with -nographic -no-reboot (the console on standard I/O) and, unless --no-kernel, with
the guest kernel, its initramfs and "console=ttyS0 orva.test=SCRIPT ..." on its command line. The
guest's /init prints "orva-test: start NAME" and "orva-test: end NAME status N" around the script
and then ends the machine. The test passes when both markers came, the script's status and orva's
exit status are as expected, every --expect pattern matches the script's output (the lines between
the markers) and no --reject pattern matches the whole console log. On failure the log is printed.
"""
import argparse
import importlib.util
import os
import random
import re
import selectors
import signal
import subprocess
import sys
import threading
import time

START = re.compile(r"^orva-test: start (\S+)$", re.M)
END = re.compile(r"^orva-test: end (\S+) status (\d+)$", re.M)
# A guest that died says so; waiting for the time budget would only hide the reason.
DEATH = re.compile(r"Kernel panic - not syncing")
# A kernel warning or bug report anywhere fails a run, even one whose script passed.
ALWAYS_REJECT = [r"Kernel panic", r"\bOops\b", r"BUG: ", r"WARNING: ", r"Call Trace"]
GRACE_AFTER_DEATH = 2      # seconds of log kept after the guest died


def console_text(raw):
    return raw.decode("utf-8", "replace").replace("\r\n", "\n").replace("\r", "")


def build_command(a, extra):
    cmd = [a.orva, "-nographic", "-no-reboot"]
    if not a.no_kernel:
        append = ["console=ttyS0"]
        if a.script:
            append.append(f"orva.test={a.script}")
        if a.modules:
            append.append("orva.modules=" + ",".join(a.modules))
        append += a.append
        cmd += ["-kernel", os.path.join(a.guest_dir, "vmlinuz"),
                "-initrd", os.path.join(a.guest_dir, "initrd.gz"), "-append", " ".join(append)]
    return cmd + extra


def stutter(proc, stop_ms, run_ms, done):
    """Takes the host away from orva in bursts, as a loaded host does: stopped for 50-100 % of
    stop_ms after each 20-100 % of run_ms, until done is set or orva ends."""
    rng = random.Random(1)
    while not done.wait(rng.uniform(0.2, 1.0) * run_ms / 1000) and proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGSTOP)
            time.sleep(rng.uniform(0.5, 1.0) * stop_ms / 1000)
            os.killpg(proc.pid, signal.SIGCONT)
        except ProcessLookupError:
            break


def run_guest(cmd, timeout, input_text, exit_grace, stutter_ms=None):
    """Runs orva, collecting its output until it exits, dies or runs out of time.
    Returns (console text, exit status or None, reason it was stopped or None)."""
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)
    done = threading.Event()
    if stutter_ms:
        threading.Thread(target=stutter, args=(proc, *stutter_ms, done), daemon=True).start()
    try:
        return collect(proc, timeout, input_text, exit_grace, done)
    finally:
        done.set()
        try:
            os.killpg(proc.pid, signal.SIGCONT)
        except ProcessLookupError:
            pass


def collect(proc, timeout, input_text, exit_grace, done):
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    raw = bytearray()
    start = time.monotonic()
    deadline = start + timeout
    stopped = None
    while True:
        now = time.monotonic()
        if now >= deadline:
            break
        if not sel.select(timeout=min(0.2, deadline - now)):
            continue
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            break
        raw.extend(chunk)
        text = console_text(raw)
        text = text[:text.rfind("\n") + 1]  # a line's end is only known once it came
        if input_text is not None and START.search(text):
            # Typed once the script runs: the kernel drops what comes before its console opens.
            proc.stdin.write(input_text.encode())
            proc.stdin.flush()
            input_text = None
        if stopped is None and DEATH.search(text):
            stopped, deadline = "the guest died", min(deadline, time.monotonic() + GRACE_AFTER_DEATH)
        elif stopped is None and END.search(text):
            stopped = "end marker"
            deadline = time.monotonic() + exit_grace
    done.set()
    status = None
    try:
        status = proc.wait(timeout=1)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        if stopped is None:
            stopped = f"timed out after {timeout:g} s"
        elif stopped == "end marker":
            stopped = f"orva did not exit within {exit_grace:g} s of the end marker"
    else:
        if stopped == "end marker":
            stopped = None
    return console_text(raw), status, stopped


def script_output(text):
    """The lines between the start and the end marker."""
    start, end = START.search(text), END.search(text)
    return text[start.end():end.start()] if start and end and start.end() <= end.start() else ""


def run_checks(a, text):
    """Runs the --check commands on the script's output; their output is printed."""
    errors = []
    for command in a.check:
        p = subprocess.run(command, shell=True, input=script_output(text).encode(), stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
        sys.stdout.write(p.stdout.decode("utf-8", "replace"))
        if p.returncode != 0:
            errors.append(f"the check {command!r} ended with status {p.returncode}")
    return errors


def check(a, text, status, stopped):
    errors = []
    if stopped:
        errors.append(stopped)
    start, end = START.search(text), END.search(text)
    name = a.script
    if not start:
        errors.append("no start marker")
    elif name and start.group(1) != name:
        errors.append(f"the start marker names {start.group(1)}, not {name}")
    if not end:
        errors.append("no end marker")
    else:
        if int(end.group(2)) != a.status:
            errors.append(f"the script ended with status {end.group(2)}, expected {a.status}")
    if status is not None and status != 0:
        errors.append(f"orva exited with status {status}")
    output = script_output(text)
    for r in a.expect:
        if not re.search(r, output, re.M):
            errors.append(f"the script's output does not match {r!r}")
    for r in ALWAYS_REJECT + a.reject:
        if re.search(r, text, re.M):
            errors.append(f"the console log matches {r!r}")
    return errors


def check_screen(a):
    """The dumped screen's size and its text rows, read back from the picture."""
    spec = importlib.util.spec_from_file_location(
        "check_screen", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "screendump",
                                     "check-text-screen.py"))
    screen = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(screen)
    try:
        width, height, pixels = screen.read_ppm(a.screendump)
    except (OSError, ValueError) as e:
        return [f"no screen dump: {e}"]
    errors = []
    if a.screen_size and f"{width}x{height}" != a.screen_size:
        errors.append(f"the screen is {width}x{height}, expected {a.screen_size}")
    if a.screen_text:
        with open(a.font, "rb") as f:
            rows = screen.screen_text(width, height, pixels, f.read(), a.screen_columns)
        print("screen text:\n" + "\n".join(f"{i:2}|{r}" for i, r in enumerate(rows) if r))
        for spec_text in a.screen_text:
            row, regex = spec_text.split("=", 1)
            if int(row) >= len(rows) or not re.search(regex, rows[int(row)]):
                errors.append(f"text row {row} of the screen does not match {regex!r}")
    return errors


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--orva", required=True)
    ap.add_argument("--guest-dir", required=True)
    ap.add_argument("--script", default="", help="test script (tests/system/guest/NAME.sh)")
    ap.add_argument("--modules", default="", help="comma-separated kernel modules to load first")
    ap.add_argument("--append", action="append", default=[], help="more kernel arguments")
    ap.add_argument("--no-kernel", action="store_true",
                    help="boot from the machine's own devices (the options name a disk)")
    ap.add_argument("--image", action="append", default=[], metavar="KIND:FILE",
                    help="make a disk image before the run (see scripts/fetch-guest image)")
    ap.add_argument("--status", type=int, default=0, help="expected exit status of the script")
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--reject", action="append", default=[])
    ap.add_argument("--check", action="append", default=[], metavar="COMMAND",
                    help="shell command run after a passing run, the script's output on its input")
    ap.add_argument("--input", default=None,
                    help="text typed on the console once the script has started")
    ap.add_argument("--exit-grace", type=float, default=30,
                    help="seconds orva has to exit after the end marker")
    ap.add_argument("--screendump", metavar="FILE",
                    help="run through orva-screendump (beside orva) and check the screen in FILE")
    ap.add_argument("--screen-size", metavar="WxH", help="the dumped screen's size")
    ap.add_argument("--screen-text", action="append", default=[], metavar="ROW=REGEX",
                    help="the dumped screen's text row (read with --font) matches REGEX")
    ap.add_argument("--screen-columns", type=int, default=80, help="text columns of the dumped screen")
    ap.add_argument("--font", help="the 8x16 font the screen's text is read with")
    ap.add_argument("--stutter", metavar="STOP_MS:RUN_MS", default=os.environ.get("ORVA_TEST_STUTTER") or None,
                    help="stop and continue orva in bursts (up to STOP_MS stopped every RUN_MS); "
                         "ORVA_TEST_STUTTER gives it to every test of a ctest run")
    ap.add_argument("extra", nargs=argparse.REMAINDER, help="-- more orva options")
    a = ap.parse_args()
    a.modules = [m for m in re.split(r"[,\s;]+", a.modules) if m]
    extra = a.extra[1:] if a.extra[:1] == ["--"] else a.extra
    if not a.no_kernel:
        for f in ("vmlinuz", "initrd.gz"):
            if not os.path.exists(os.path.join(a.guest_dir, f)):
                print(f"FAIL: the guest is missing: {os.path.join(a.guest_dir, f)} "
                      "(scripts/fetch-guest makes it)")
                return 1
    for spec in a.image:
        kind, _, path = spec.partition(":")
        cmd_line = " ".join(["console=ttyS0", f"orva.test={a.script}"] + a.append)
        p = subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                            "..", "..", "scripts", "fetch-guest"), "image", kind, path,
                            "--dir", a.guest_dir, "--append", cmd_line, "--orva", a.orva])
        if p.returncode != 0:
            print(f"FAIL: could not make the {kind} image {path}")
            return 1
    cmd = build_command(a, extra)
    if a.screendump:
        if os.path.exists(a.screendump):
            os.remove(a.screendump)
        cmd = [os.path.join(os.path.dirname(a.orva), "orva-screendump"), "--dump", a.screendump, "--"] + cmd[1:]
    began = time.monotonic()
    stutter_ms = tuple(float(v) for v in a.stutter.split(":")) if a.stutter else None
    text, status, stopped = run_guest(cmd, a.timeout, a.input, a.exit_grace, stutter_ms)
    errors = check(a, text, status, stopped)
    if a.screendump and not errors:
        errors += check_screen(a)
    if not errors:
        errors = run_checks(a, text)
    sys.stdout.write(text if text.endswith("\n") or not text else text + "\n")
    if errors:
        print("FAIL: " + "; ".join(errors))
        print("command: " + " ".join(cmd))
        return 1
    print(f"PASS: {a.script or 'guest'} in {time.monotonic() - began:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
