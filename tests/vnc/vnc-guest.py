#!/usr/bin/env python3
"""orva -vnc 127.0.0.1:N running a guest program under the screen-dump runner: vncsnapshot's JPEG
of the screen must match the runner's dump within a small tolerance, and the Python client's
key and pointer events must reach the guest's keyboard controller as the expected set-1 bytes,
with Caps Lock and Num Lock brought in step first; the monitor's "info vnc" lists the viewer and its
"change vnc password" makes the next viewer authenticate. With the audio extension a viewer
receives the speaker's 1000 Hz tone that the second guest program plays.
Usage: vnc-guest.py SCREENDUMP-RUNNER GUEST_BIN TONE_BIN"""
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "frontends"), os.path.join(HERE, "..", "guest")]
from frontend_run import log_lines, logged_bytes, verdict, wait_for  # noqa: E402
from monitor_common import Session  # noqa: E402
from rfb_client import Client, read_ppm  # noqa: E402
from vnc_certs import free_display  # noqa: E402


def kbd_bytes(log, start):
    return logged_bytes(log, start, "kbd ")


def audio(runner, tone, work, check):
    """The speaker's tone through the audio extension: stopped at start (-S) until the viewer
    has asked for the stream, then run to the guest's power-off."""
    monitor = os.path.join(work, "audio-monitor.sock")
    n = free_display()
    env = dict(os.environ, ORVA_AUDIO_DRV="wav", ORVA_WAV_PATH=os.path.join(work, "tone.wav"))
    proc = subprocess.Popen([runner, "--dump", os.path.join(work, "tone.ppm"), "--", "-S", "-soundhw", "pcspk",
                             "-vnc", "127.0.0.1:%d" % n, "-bios", tone,
                             "-monitor", "unix:%s,server,nowait" % monitor, "-serial", "null",
                             "-parallel", "none", "-net", "none"],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        c = wait_for("the VNC server", lambda: try_connect(n), 20).connect()
        c.set_encodings([-259])
        rects = c.update()
        check([r[4] for r in rects] == [-259], "audio acceptance: %s" % rects)
        c.send(struct.pack(">BBHBBI", 255, 1, 2, 3, 2, 44100) + struct.pack(">BBH", 255, 1, 0))
        mon = Session(monitor, time.time() + 20)
        mon.read_until(lambda b: b.endswith(b"(orva) "))
        mon.sock.sendall(b"cont\r")
        started, stopped, samples = False, False, bytearray()
        try:
            while len(samples) < 44100 * 4:
                kind, sub, op = struct.unpack(">BBH", c.recv(4))
                if (kind, sub) != (255, 1):
                    raise AssertionError("unexpected message %d" % kind)
                if op == 1:
                    started = True
                elif op == 0:
                    stopped = True
                else:
                    samples += c.recv(c.u32())
        except Exception:
            pass   # the guest powers off after its half second of tone
        check(started, "the audio stream never started")
        left = [struct.unpack_from("<h", samples, i)[0] for i in range(0, len(samples) - 3, 4)]
        loud = [i for i, v in enumerate(left) if abs(v) > 3276]
        check(len(loud) > 44100 // 4, "only %d loud samples of %d came" % (len(loud), len(left)))
        if loud:
            part = left[loud[0]:loud[-1]]
            crossings = sum(1 for a, b in zip(part, part[1:]) if (a < 0) != (b < 0))
            freq = crossings / 2 / (len(part) / 44100)
            check(abs(freq - 1000) < 50, "the tone came as %.0f Hz" % freq)
            print("audio: %d samples, %d loud, %.0f Hz" % (len(left), len(loud), freq))
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.communicate(timeout=30)


def try_connect(n):
    try:
        return Client(("127.0.0.1", 5900 + n))
    except OSError:
        return None


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    runner, guest, tone = sys.argv[1:]
    for tool in ("vncsnapshot", "djpeg"):
        if not shutil.which(tool):
            sys.exit("vnc-guest: %s is not installed (scripts/install-deps installs it)" % tool)
    work = tempfile.mkdtemp(prefix="orva-vnc-guest-")
    errors = []

    def check(cond, text):
        if not cond:
            errors.append(text)

    log = os.path.join(work, "com1.log")
    monitor = os.path.join(work, "monitor.sock")
    dump = os.path.join(work, "dump.ppm")
    open(log, "w").close()
    n = free_display()
    proc = subprocess.Popen([runner, "--dump", dump, "--", "-vga", "std", "-vnc", "127.0.0.1:%d" % n,
                             "-bios", guest, "-serial", "file:" + log, "-serial", "vc:80Cx24C",
                             "-monitor", "unix:%s,server,nowait" % monitor, "-parallel", "none", "-net", "none"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        wait_for("the guest", lambda: "console-io: ready" in open(log).read())
        time.sleep(0.5)
        jpeg = os.path.join(work, "snapshot.jpg")
        subprocess.run(["vncsnapshot", "-quiet", "-quality", "100", "127.0.0.1:%d" % n, jpeg], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)

        c = Client(("127.0.0.1", 5900 + n)).connect()
        start = len(log_lines(log))

        def typed(action, count):
            before = len(kbd_bytes(log, start))
            action()
            try:
                wait_for("%d bytes" % count, lambda: len(kbd_bytes(log, start)) - before >= count, 10)
            except AssertionError:
                pass
            time.sleep(0.3)
            return kbd_bytes(log, start)[before:]

        got = typed(lambda: c.press(ord("a")), 2)
        check(got == ["1e", "9e"], "a gave %s" % got)
        got = typed(lambda: c.press(ord("A")), 4)
        check(got == ["3a", "ba", "1e", "9e"], "A without Shift gave %s (Caps Lock first)" % got)
        got = typed(lambda: c.press(ord("b")), 4)
        check(got == ["3a", "ba", "30", "b0"], "b after it gave %s (Caps Lock off again)" % got)
        got = typed(lambda: c.press(0xffb8), 4)
        check(got == ["45", "c5", "48", "c8"], "KP_8 gave %s (Num Lock on first)" % got)
        got = typed(lambda: c.press(0xff52), 4)
        check(got == ["e0", "48", "e0", "c8"], "Up gave %s" % got)
        got = typed(lambda: (c.key(0xffe3, 1), c.key(0xffe9, 1), c.press(0xff1b), c.key(0xffe9, 0),
                             c.key(0xffe3, 0)), 8)
        check(got == ["1d", "38", "01", "81", "b8", "9d"], "Ctrl+Alt+Escape gave %s" % got)
        # Ctrl+Alt+2 shows COM2's text console: the guest sees the modifiers let go and no 2;
        # keys then reach COM2, the keypad through the text console's codes.
        got = typed(lambda: (c.key(0xffe3, 1), c.key(0xffe9, 1), c.press(ord("2"))), 5)
        # (Num Lock's entry, on since KP_8, is let go too.)
        check(got == ["1d", "38", "9d", "b8", "c5"], "Ctrl+Alt+2 gave %s" % got)
        c.key(0xffe9, 0)
        c.key(0xffe3, 0)
        com2 = len([l for l in open(log).read().split("\n") if l.startswith("com2 ")])
        for k in (ord("h"), ord("i"), 0xff0d):
            c.press(k)
        wait_for("COM2's bytes", lambda: len([l for l in open(log).read().split("\n") if l.startswith("com2 ")])
                 >= com2 + 3, 10)
        got = [l.split()[1] for l in open(log).read().split("\n") if l.startswith("com2 ")][com2:]
        check(got == ["68", "69", "0d"], "COM2 received %s" % got)
        got = typed(lambda: (c.key(0xffe3, 1), c.key(0xffe9, 1), c.press(ord("1")), c.key(0xffe9, 0),
                             c.key(0xffe3, 0)), 5)
        # The switch lets go of both (held on the text console); the releases of 1, Alt and Ctrl
        # then reach the guest's console.
        check(got == ["9d", "b8", "82", "b8", "9d"], "Ctrl+Alt+1 gave %s" % got)
        got = typed(lambda: c.press(ord("z")), 2)
        check(got == ["2c", "ac"], "after Ctrl+Alt+1 the guest gets keys again: %s" % got)

        mon = Session(monitor, time.time() + 20)
        mon.read_until(lambda b: b.endswith(b"(orva) "))
        port = c.sock.getsockname()[1]
        info = mon.cmd("info vnc")
        check(info == "Server:\n     address: 127.0.0.1:%d\n        auth: none\nClient:\n"
                      "     address: 127.0.0.1:%d\n  x509_dname: none\n" % (5900 + n, port), "info vnc: %r" % info)
        c.close()
        out = mon.cmd("change vnc password sesame")
        check(out == "", "change vnc password printed %r" % out)
        c = Client(("127.0.0.1", 5900 + n))
        c.version()
        check(c.security("sesame") == [2], "after the password is set, a viewer authenticates")
        c.init()
        c.close()
    except (AssertionError, subprocess.SubprocessError, OSError) as e:
        errors.append(str(e))
    finally:
        proc.send_signal(signal.SIGTERM)
        out = proc.communicate(timeout=30)[0].decode("utf-8", "replace")
    check(proc.returncode == 0, "the runner ended with %d: %s" % (proc.returncode, out[-2000:]))
    try:
        audio(runner, tone, work, check)
    except (AssertionError, subprocess.SubprocessError, OSError) as e:
        errors.append("audio: %s" % e)
    if not errors:
        width, height, want = read_ppm(dump)
        ppm = os.path.join(work, "snapshot.ppm")
        with open(ppm, "wb") as f:
            subprocess.run(["djpeg", "-pnm", jpeg], check=True, stdout=f)
        gw, gh, got = read_ppm(ppm)
        check((gw, gh) == (width, height), "the snapshot is %dx%d, the dump %dx%d" % (gw, gh, width, height))
        if (gw, gh) == (width, height):
            def diff(a, b):
                return max(abs((a >> s & 0xff) - (b >> s & 0xff)) for s in (0, 8, 16))
            diffs = [diff(a, b) for a, b in zip(got, want)]
            far = sum(1 for d in diffs if d > 64)
            mean = sum(diffs) / len(diffs)
            check(far < len(diffs) // 100 and mean < 4,
                  "the snapshot differs from the dump: %d pixels far off, mean %.2f" % (far, mean))
    return verdict("vnc-guest", errors, work)


if __name__ == "__main__":
    sys.exit(main())
