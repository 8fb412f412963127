#!/usr/bin/env python3
"""Debian's gdb against the gdb-target guest program as it runs: registers with the ST0 and XMM0
values the program set, memory reads and writes, a breakpoint at a label, write, read and access
watchpoints on the counter, stepi with interrupts held off (and, with the stub's step flags
cleared, stepping into the timer interrupt), Ctrl-C, a monitor command, and detach, after which
the guest runs on and powers off. A second run ends orva with gdb's kill."""
import os
import re
import socket
import subprocess
import sys
import tempfile

from monitor_common import free_port, program_arguments

failures = []


def check(cond, what, got=""):
    if not cond:
        failures.append(what)
        print("FAILED: %s\n--- output ---\n%s\n---" % (what, got))


def run(orva, bios, script_text, gdb_timeout=90):
    """Starts orva with the stub on a free port, runs gdb on the script against it; returns
    gdb's output, orva's status and orva's output."""
    port = free_port()
    proc = subprocess.Popen([orva, "-nodefaults", "-nographic", "-serial", "stdio",
                             "-gdb", "tcp:127.0.0.1:%d" % port, "-bios", bios],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        with tempfile.NamedTemporaryFile("w", suffix=".gdb", delete=False) as f:
            f.write(script_text.replace("@PORT@", str(port)))
            path = f.name
        try:
            g = subprocess.run(["gdb", "-nx", "-batch", "-x", path], capture_output=True, text=True,
                               timeout=gdb_timeout)
        finally:
            os.unlink(path)
        status = proc.wait(timeout=30)
        return g.stdout + g.stderr, status, proc.stdout.read().decode("latin-1")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


PRELUDE = """set architecture i386
set pagination off
set confirm off
set width 0
symbol-file @ELF@
python
import socket, time
# orva opens its port soon after it starts: wait for it rather than race it.
for _ in range(100):
    try:
        socket.create_connection(("127.0.0.1", @PORT@)).close()
        break
    except OSError:
        time.sleep(0.1)
end
target remote 127.0.0.1:@PORT@
"""

SESSION = PRELUDE + """
break tick_point
continue
info registers eip
info registers st0
p/x $xmm0.v4_int32
x/16xb &scratch
set var *(unsigned char *)&scratch = 0x5a
set var *((unsigned char *)&scratch + 15) = 0xa5
x/16xb &scratch
delete
watch *(int *)&counter
continue
delete
rwatch *(int *)&counter
continue
delete
awatch *(int *)&counter
continue
delete
python
def loop_steps(count):
    lo = int(gdb.parse_and_eval("&main_loop"))
    hi = int(gdb.parse_and_eval("&released"))
    ticks0 = int(gdb.parse_and_eval("*(int *)&ticks"))
    outside = 0
    for _ in range(count):
        gdb.execute("stepi", to_string=True)
        pc = int(gdb.parse_and_eval("$pc"))
        if not lo <= pc < hi:
            outside += 1
    return outside, int(gdb.parse_and_eval("*(int *)&ticks")) - ticks0
outside, ticks = loop_steps(60)
print("stepi held off: %d steps outside the loop, %d ticks" % (outside, ticks))
gdb.execute("maint packet Qorva.sstep=1")
entered = False
for _ in range(100):
    outside, ticks = loop_steps(10)
    if outside:
        entered = True
        break
    time.sleep(0.01)
gdb.execute("maint packet Qorva.sstep=7")
print("stepi with interrupts: entered the handler %s" % entered)
import threading, os, signal
threading.Timer(1.0, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
end
continue
p *(int *)&counter > 0
monitor help
set var *(int *)&release = 1
detach
"""

KILL = PRELUDE + """
info registers eip
kill
"""


def main():
    args = program_arguments().parse_args()

    out, status, serial = run(args.orva, args.bios, SESSION.replace("@ELF@", args.elf))
    check(re.search(r"Breakpoint 1, 0x000f00f0 in tick_point \(\)", out), "break at a label", out)
    check(re.search(r"eip\s+0xf00f0\s+0xf00f0 <tick_point>", out), "EIP at the label", out)
    check(re.search(r"st0\s+3\.1415926535897932\d* \(raw 0x4000c90fdaa22168c235\)", out), "ST0 holds pi", out)
    check("{0x11223344, 0x55667788, 0x99aabbcc, 0xddeeff00}" in out, "XMM0 holds the pattern", out)
    check(re.search(r"0x30010:\s+0x00\s+0x11\s+0x22\s+0x33\s+0x44\s+0x55\s+0x66\s+0x77\n"
                    r"0x30018:\s+0x88\s+0x99\s+0xaa\s+0xbb\s+0xcc\s+0xdd\s+0xee\s+0xff", out),
          "x/16xb reads the scratch pattern", out)
    check(re.search(r"0x30010:\s+0x5a\s+0x11.*\n.*0xee\s+0xa5", out), "memory writes read back", out)
    check(re.search(r"Hardware watchpoint 2: \*\(int \*\)&counter\n\nOld value = \d+\nNew value = \d+", out),
          "watch stops on the write", out)
    check(re.search(r"Hardware read watchpoint 3: \*\(int \*\)&counter\n\nValue = \d+", out),
          "rwatch stops on a read", out)
    check(re.search(r"Hardware access \(read/write\) watchpoint 4: \*\(int \*\)&counter\n\n(Old )?[Vv]alue = \d+", out),
          "awatch stops on an access", out)
    check("stepi held off: 0 steps outside the loop, 0 ticks" in out, "stepi with interrupts held off", out)
    check("stepi with interrupts: entered the handler True" in out, "without the flags a step enters the handler", out)
    check("Program received signal SIGINT, Interrupt." in out, "Ctrl-C stops the guest", out)
    check(re.search(r"\$\d+ = 1\n", out), "the guest counted", out)
    check("gdbserver [device] -- start gdbserver on given device" in out and "info [subcommand]" in out,
          "monitor help", out)
    check("[Inferior 1 (Remote target) detached]" in out, "detach", out)
    check(status == 0 and "gdb-target: released, powering off" in serial,
          "after detach the guest runs on and powers off", "status %s\n%s" % (status, serial))

    out, status, serial = run(args.orva, args.bios, KILL.replace("@ELF@", args.elf))
    check(status == 0, "kill ends orva with status 0", "status %s\n%s\n%s" % (status, out, serial))
    check("Terminated via GDBstub" in serial, "orva says gdb ended it", serial)

    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("gdb-session: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
