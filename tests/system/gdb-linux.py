#!/usr/bin/env python3
"""Debian's gdb on the running Debian kernel (started with nokaslr): a breakpoint on the
sethostname system call's handler, hit when the busybox shell sets the host name; the registers
and the kernel's version string read there (found in its read-only data); then continue and detach, and the shell still answers.

  gdb-linux.py ORVA GUEST-DIR

The addresses come from the guest's /proc/kallsyms: Debian's kernel package carries only a
placeholder System.map (the real one is in its debug-symbols package)."""
import os
import re
import selectors
import socket
import subprocess
import sys
import time

failures = []


def check(cond, what, got=""):
    if not cond:
        failures.append(what)
        print("FAILED: %s\n--- output ---\n%s\n---" % (what, got))


class Console:
    """orva's serial console on its standard input and output."""

    def __init__(self, proc):
        self.proc = proc
        self.sel = selectors.DefaultSelector()
        self.sel.register(proc.stdout, selectors.EVENT_READ)
        self.raw = b""

    def text(self):
        return self.raw.decode("utf-8", "replace").replace("\r", "")

    def wait_for(self, pattern, timeout):
        end = time.time() + timeout
        while True:
            m = re.search(pattern, self.text(), re.M)
            if m:
                return m
            if time.time() > end or re.search(r"Kernel panic", self.text()):
                return None
            if self.sel.select(0.2):
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    return re.search(pattern, self.text(), re.M)
                self.raw += chunk

    def type(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()


def main():
    orva, guest = sys.argv[1:3]
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    cmd = [orva, "-nographic", "-no-reboot", "-gdb", "tcp:127.0.0.1:%d" % port,
           "-kernel", os.path.join(guest, "vmlinuz"), "-initrd", os.path.join(guest, "initrd.gz"),
           "-append", "console=ttyS0 nokaslr orva.test=gdb-linux"]
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            start_new_session=True)
    console = Console(proc)
    try:
        session(console, port)
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    if failures:
        print("FAIL: %d check(s) failed; the console:\n%s" % (len(failures), console.text()[-4000:]))
        return 1
    print("PASS: gdb on the Debian kernel")
    return 0


def session(console, port):
    if not console.wait_for(r"^gdb-linux: ready$", 240):
        check(False, "the guest reaches its script")
        return
    text = console.text()
    handler = re.search(r"^gdb-linux: symbol ([0-9a-f]{8}) [Tt] __ia32_sys_sethostname$", text, re.M)
    # The kernel names no data in kallsyms: the banner is found in the read-only data after the
    # code (as bytes: a string would be searched with its terminating NUL).
    banner = re.search(r"^gdb-linux: symbol ([0-9a-f]{8}) [Tt] _etext$", text, re.M)
    version = re.search(r"^\[ *[0-9.]+\] (Linux version \S+)", text, re.M)
    if not (handler and banner and version):
        check(False, "the guest names the handler and the banner", text[-2000:])
        return
    script = """set architecture i386
set pagination off
set confirm off
set width 0
target remote 127.0.0.1:%d
break *0x%s
python
import os
# The shell sets its host name only once gdb waits for the breakpoint.
open(os.environ["GDB_LINUX_GO"], "w").close()
end
continue
info registers eip cs
p/x $esp
find /b1 0x%s, +0x1000000, %s
x/s $_
delete
python
import threading, signal
threading.Timer(3.0, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
end
continue
detach
""" % (port, handler.group(1), banner.group(1), ", ".join("0x%02x" % b for b in b"Linux version "))
    go = "/tmp/gdb-linux-go.%d" % os.getpid()
    path = "/tmp/gdb-linux.%d.gdb" % os.getpid()
    with open(path, "w") as f:
        f.write(script)
    gdb = subprocess.Popen(["gdb", "-nx", "-batch", "-x", path], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, env=dict(os.environ, GDB_LINUX_GO=go))
    try:
        end = time.time() + 60
        while not os.path.exists(go) and time.time() < end and gdb.poll() is None:
            time.sleep(0.1)
        console.type("debugged")
        out = gdb.communicate(timeout=90)[0].decode("latin-1")
    finally:
        if gdb.poll() is None:
            gdb.kill()
            gdb.wait()
        for f in (go, path):
            if os.path.exists(f):
                os.unlink(f)
    addr = int(handler.group(1), 16)
    check(re.search(r"Breakpoint 1, 0x%08x in \?\? \(\)" % addr, out), "the breakpoint on the handler is hit", out)
    check(re.search(r"eip\s+0x%x\s" % addr, out) and re.search(r"cs\s+0x60\s", out),
          "EIP at the handler in the kernel's code segment", out)
    check(re.search(r'0x[0-9a-f]{8}:\s+"%s ' % re.escape(version.group(1)), out),
          "the kernel's version string reads back", out)
    check("[Inferior 1 (Remote target) detached]" in out, "detach", out)
    check(console.wait_for(r"^gdb-linux: host name debugged$", 30), "the system call completes after continue")
    console.type("ping")
    check(console.wait_for(r"^gdb-linux: still answering: ping$", 30), "the shell still answers after detach")
    check(console.wait_for(r"^orva-test: end gdb-linux status 0$", 30), "the script ends")


if __name__ == "__main__":
    sys.exit(main())
