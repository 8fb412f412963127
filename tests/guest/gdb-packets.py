#!/usr/bin/env python3
"""The gdb stub byte for byte, from a small client over TCP, against the gdb-target guest
program started stopped (-S): acknowledgements, checksums and retransmission, the queries, the
register block and a CS write in real mode, memory reads and writes with their errors, threads,
breakpoints and the three kinds of watchpoint as the guest runs into them, a step, vCont and
monitor commands whose answer comes back in "O" packets; then a seeded run of random,
truncated, over-long and bad-hex packets, after which the stub still answers and the guest still
runs; and k, which ends orva with status 0."""
import os
import random
import re
import signal
import socket
import subprocess
import sys
import time

from monitor_common import free_port, program_arguments

failures = []


def check(cond, what, got=""):
    if not cond:
        failures.append(what)
        print("FAILED: %s\n  got: %r" % (what, got))


def checksum(text):
    return sum(text) & 0xFF


def packet(text):
    if isinstance(text, str):
        text = text.encode("latin-1")
    return b"$" + text + b"#%02x" % checksum(text)


def symbols(elf):
    out = subprocess.run(["nm", elf], check=True, capture_output=True, text=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            table[parts[2]] = int(parts[0], 16)
    return table


class Client:
    def __init__(self, port, deadline):
        self.deadline = deadline
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=1)
                break
            except OSError:
                if time.time() > deadline:
                    raise SystemExit("could not connect to the stub on port %d" % port)
                time.sleep(0.1)
        self.sock.settimeout(0.2)
        self.buf = b""

    def fill(self, timeout):
        end = time.time() + timeout
        while time.time() < end:
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                raise SystemExit("the stub closed the connection")
            self.buf += chunk
            return True
        return False

    def raw(self, data):
        self.sock.sendall(data)

    def take(self, n, timeout=10):
        while len(self.buf) < n:
            if not self.fill(timeout):
                break
        got, self.buf = self.buf[:n], self.buf[n:]
        return got

    def quiet(self, timeout=0.4):
        """What arrives within timeout (nothing, when the stub keeps quiet)."""
        self.fill(timeout)
        got, self.buf = self.buf, b""
        return got

    def read_packet(self, timeout=20):
        """The next packet's text (acknowledged), skipping acknowledgements before it."""
        end = time.time() + timeout
        while True:
            m = re.match(rb"[+]*\$([^#]*)#([0-9a-f]{2})", self.buf)
            if m:
                self.buf = self.buf[m.end():]
                check(int(m.group(2), 16) == checksum(m.group(1)), "checksum of a reply", m.group(0))
                self.raw(b"+")
                return m.group(1).decode("latin-1")
            if time.time() > end:
                raise SystemExit("no packet from the stub; buffered: %r" % self.buf[:200])
            self.fill(0.5)

    def ask(self, text):
        """Sends a packet, expects its "+" and returns the reply's text."""
        self.buf = b""
        self.raw(packet(text))
        ack = self.take(1)
        check(ack == b"+", "acknowledgement of %s" % text, ack)
        return self.read_packet()

    def ask_quiet(self, text):
        """Sends a packet that gets "+" and no reply."""
        self.buf = b""
        self.raw(packet(text))
        got = self.take(1) + self.quiet()
        check(got == b"+", "%s answered with '+' only" % text, got)

    def registers(self):
        hexed = self.ask("g")
        return bytes.fromhex(hexed)


def reg32(block, n):
    return int.from_bytes(block[4 * n:4 * n + 4], "little")


def start_stopped(orva, bios):
    """orva running the program, stopped at its start (-S), its gdb stub on a free port: the
    process (serial output on its stdout) and the port."""
    port = free_port()
    proc = subprocess.Popen([orva, "-nodefaults", "-nographic", "-serial", "stdio", "-S",
                             "-gdb", "tcp:127.0.0.1:%d" % port, "-bios", bios],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return proc, port


def main():
    ap = program_arguments()
    ap.add_argument("--seed", type=int, default=4907)
    args = ap.parse_args()
    sym = symbols(args.elf)

    proc, port = start_stopped(args.orva, args.bios)
    deadline = time.time() + 100
    try:
        c = Client(port, deadline)
        session(c, sym, args.seed)
        c.raw(packet("k"))
        status = proc.wait(timeout=20)
        out = proc.stdout.read().decode("latin-1")
        check(status == 0, "k ends orva with status 0", status)
        check("\nORVA: Terminated via GDBstub\n" in out, "k says why orva ended", out)
        check("gdb-target: ready, counting" in out, "the guest ran", out)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    stdio_session(args)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("gdb-packets: all checks passed")
    return 0


def session(c, sym, seed):
    # The first stop reply, byte for byte; a bad checksum gets "-" alone; "-" resends.
    c.raw(b"$?#3f")
    got = c.take(1 + len(packet("T05thread:01;")))
    check(got == b"+" + packet("T05thread:01;"), "$?#3f answered", got)
    c.raw(b"+$?#00")
    got = c.take(1) + c.quiet()
    check(got == b"-", "a wrong checksum is answered '-' only", got)
    c.raw(packet("qSupported:swbreak+;xmlRegisters=i386"))
    first = c.take(1 + len(packet("PacketSize=1000")))
    check(first == b"+" + packet("PacketSize=1000"), "qSupported", first)
    c.raw(b"-")
    again = c.take(len(packet("PacketSize=1000")))
    check(again == first[1:], "'-' resends the last packet byte for byte", again)
    c.raw(b"+")

    # Step flags.
    check(c.ask("Qorva.sstep=3") == "OK", "Qorva.sstep=3")
    check(c.ask("qorva.sstep") == "0x3", "qorva.sstep reads the flags back")
    check(c.ask("qorva.sstepbits") == "ENABLE=1,NOIRQ=2,NOTIMER=4", "qorva.sstepbits")
    check(c.ask("Qorva.sstep=zz") == "E22", "a step-flag value that does not parse")
    check(c.ask("Qorva.sstep=7") == "OK", "the step flags back to 7")

    # The register block at the reset vector, and a CS write in real mode.
    hexed = c.ask("g")
    check(len(hexed) == 616, "g has 616 hexadecimal digits", len(hexed))
    block = bytearray.fromhex(hexed)
    check(reg32(block, 8) == 0xFFF0 and reg32(block, 10) == 0xF000, "EIP and CS at the reset vector", hexed[:100])
    saved = bytes(block)
    block[40:44] = (0x1234).to_bytes(4, "little")
    check(c.ask("G" + block.hex()) == "OK", "G")
    check(reg32(c.registers(), 10) == 0x1234, "CS reads back")
    regs = monitor(c, "info registers")
    check(re.search(r"CS =1234 00012340 0000ffff", regs), "CS base is selector*16 in real mode", regs)
    check(c.ask("G" + saved.hex()) == "OK", "G restores the registers")
    # Only whole registers: a block cut inside EAX changes nothing.
    check(c.ask("G" + "ffffff") == "OK" and reg32(c.registers(), 0) == reg32(saved, 0),
          "a G cut inside a register leaves it alone")

    for text, reply, what in [
            ("p0", "", "p is not supported"),
            ("P0=00000000", "", "P is not supported"),
            ("X", "", "an unknown packet"),
            ("vMustReplyEmpty", "", "an unknown v packet"),
            ("vCont?", "vCont;c;C;s;S", "vCont?"),
            ("qC", "QC1", "qC"),
            ("qfThreadInfo", "m1", "qfThreadInfo"),
            ("qsThreadInfo", "l", "qsThreadInfo after the last CPU"),
            ("qThreadExtraInfo,1", b"CPU#0 [running]".hex(), "qThreadExtraInfo"),
            ("qAttached", "", "an unknown query"),
            ("Hg0", "OK", "Hg0"), ("Hc-1", "OK", "Hc-1"), ("Hg1", "OK", "Hg1"),
            ("Hg2", "E22", "an unknown thread for Hg"), ("Hc7", "E22", "an unknown thread for Hc"),
            ("Hx1", "E22", "H with another letter"), ("Hgzz", "E22", "a thread that does not parse"),
            ("T1", "OK", "T of the CPU"), ("T2", "E22", "T of an unknown thread"),
            ("z0,%x,1" % sym["tick_point"], "E22", "z0 without a breakpoint"),
            ("Z9,1000,1", "", "an unsupported breakpoint type"),
            ("Z2,30001,4", "E22", "a misaligned watchpoint"),
            ("mzz,4", "E22", "m with an address that does not parse"),
            ("m100000000,4", "E22", "m with an address that overflows"),
            ("m30000", "E22", "m without a length"),
            ("M30020,4:aabb", "E14", "M with fewer digits than its length"),
            ("qRcmd,686", "E01", "qRcmd with an odd number of digits"),
            ("F-1,2,C", "T02", "F with the interrupted flag")]:
        got = c.ask(text)
        check(got == reply, what, got)

    # Memory: the scratch pattern is written only once the guest runs, so write and read back
    # here; a read longer than one packet is cut to 2047 bytes.
    check(c.ask("M30020,4:deadbeef") == "OK", "M")
    check(c.ask("m30020,4") == "deadbeef", "m reads back what M wrote")
    long_read = c.ask("m0,1000")
    check(len(long_read) == 2 * 2047, "a long m is cut to 2047 bytes", len(long_read))

    # Malformed vCont: no reply and no effect.
    for text in ["vCont;x", "vCont;C", "vCont;c:zz", "vCont;s;"]:
        c.ask_quiet(text)
    check(c.ask("?").startswith("T05"), "still stopped after malformed vCont")

    # A breakpoint at a label, reached by continuing.
    tick = sym["tick_point"]
    check(c.ask("Z0,%x,1" % tick) == "OK", "Z0")
    c.raw(packet("c"))
    check(c.take(1) == b"+", "c acknowledged")
    check(c.read_packet() == "T05thread:01;", "the breakpoint stops the guest")
    check(reg32(c.registers(), 8) == tick, "EIP at the breakpoint")
    check(c.ask("m%x,10" % sym["scratch"]) == "00112233445566778899aabbccddeeff", "the guest's scratch pattern")
    check(c.ask("z0,%x,1" % tick) == "OK", "z0")

    # The three watch kinds on the counter.
    counter = sym["counter"]
    for kind, letter in [(2, ""), (3, "r"), (4, "a")]:
        check(c.ask("Z%d,%x,4" % (kind, counter)) == "OK", "Z%d" % kind)
        c.raw(packet("c"))
        c.take(1)
        got = c.read_packet()
        check(got == "T05thread:01;%swatch:%08x;" % (letter, counter), "stop reply of Z%d" % kind, got)
        check(c.ask("z%d,%x,4" % (kind, counter)) == "OK", "z%d" % kind)

    # A step moves EIP on by one instruction, a vCont step too.
    eip = reg32(c.registers(), 8)
    c.raw(packet("s"))
    c.take(1)
    check(c.read_packet() == "T05thread:01;", "s stops again")
    stepped = reg32(c.registers(), 8)
    check(stepped != eip and sym["main_loop"] <= stepped <= sym["tick_point"] + 3,
          "s runs one instruction of the loop", (hex(eip), hex(stepped)))
    c.raw(packet("vCont;c;s:1"))
    c.take(1)
    check(c.read_packet() == "T05thread:01;", "a vCont step stops again")
    check(c.ask("vCont;s:5") == "E22", "vCont on an unknown thread")

    # A monitor command: its answer comes back in "O" packets, then "OK".
    text, count = monitor_packets(c, "help")
    check(count > 1 and len(text) > 2047, "help takes several O packets", (count, len(text)))
    lines = text.splitlines()
    check(len(lines) > 60 and lines[0].startswith("help|?") and "gdbserver [device]" in text,
          "the monitor's help arrives whole", text[:300])
    check("start gdbserver on given device (default 'tcp:127.0.0.1:1234')" in text,
          "help shows the gdbserver row", text)

    # Random, truncated, over-long and bad-hex packets: none of them kills the stub.
    rng = random.Random(seed)
    letters = "?gmpPzZHTqQvX"
    for i in range(300):
        kind = rng.randrange(5)
        body = rng.choice(letters) + "".join(rng.choice("0123456789abcdefxyz,:;-=") for _ in range(rng.randrange(40)))
        if kind == 0:
            c.raw(packet(body))
        elif kind == 1:
            c.raw(packet(body)[:rng.randrange(1, len(body) + 3)])    # truncated
        elif kind == 2:
            c.raw(b"$" + b"m" * rng.randrange(4000, 6000) + b"#00")  # over-long
        elif kind == 3:
            c.raw(b"$" + body.encode() + b"#" + bytes(rng.choice(b"gz!0") for _ in range(2)))  # bad hex
        else:
            c.raw(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 30))))
        if i % 20 == 0:
            c.quiet(0.05)
    c.raw(b"#00+")   # end whatever packet is half-read
    time.sleep(0.3)
    c.quiet(0.5)
    check(c.ask("?") == "T05thread:01;", "the stub still answers after the random packets")

    # Segment writes in protected mode load the descriptor; a selector past the GDT is ignored.
    block = bytearray(c.registers())
    block[56:60] = (0x18).to_bytes(4, "little")   # FS: the flat code descriptor
    block[60:64] = (0x40).to_bytes(4, "little")   # GS: past the GDT's limit
    check(c.ask("G" + block.hex()) == "OK", "G of FS and GS")
    regs = c.registers()
    check(reg32(regs, 14) == 0x18 and reg32(regs, 15) == 0x10, "FS loaded, GS left alone",
          (reg32(regs, 14), reg32(regs, 15)))
    shown = monitor(c, "info registers")
    check(re.search(r"FS =0018 00000000 ffffffff 00cf9a00", shown), "FS takes the descriptor's base, limit and flags",
          shown)
    block[56:60] = (0x10).to_bytes(4, "little")
    block[60:64] = (0x10).to_bytes(4, "little")
    check(c.ask("G" + block.hex()) == "OK", "G restores FS")

    # The guest still runs: the counter moves on between a continue and an interrupt.
    before = int.from_bytes(bytes.fromhex(c.ask("m%x,4" % counter)), "little")
    c.raw(packet("c"))
    c.take(1)
    time.sleep(0.5)
    c.raw(b"\x03")
    check(c.read_packet() == "T02thread:01;", "the interrupt character stops the guest")
    after = int.from_bytes(bytes.fromhex(c.ask("m%x,4" % counter)), "little")
    check(after != before, "the guest ran on", (before, after))


def stdio_session(args):
    """-gdb stdio: the connection is orva's standard input and output, and SIGINT stops the
    running machine with a T02 stop reply instead of ending orva."""
    proc = subprocess.Popen([args.orva, "-nodefaults", "-nographic", "-serial", "none", "-gdb", "stdio",
                             "-bios", args.bios], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        def read_reply():
            data = b""
            while not re.search(rb"\$[^#]*#[0-9a-f]{2}", data):
                chunk = os.read(proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                data += chunk
            m = re.search(rb"\$([^#]*)#", data)
            proc.stdin.write(b"+")
            proc.stdin.flush()
            return m.group(1).decode() if m else data.decode("latin-1")

        check(read_reply() == "T02thread:01;", "opening stdio stops the machine")
        proc.stdin.write(packet("c"))
        proc.stdin.flush()
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        check(read_reply() == "T02thread:01;", "SIGINT stops the machine")
        proc.stdin.write(packet("k"))
        proc.stdin.flush()
        check(proc.wait(timeout=20) == 0, "k over stdio")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def monitor_packets(c, command):
    """Runs a monitor command through qRcmd; returns its output and the number of O packets."""
    c.buf = b""
    c.raw(packet("qRcmd," + command.encode().hex()))
    check(c.take(1) == b"+", "qRcmd acknowledged")
    text, count = b"", 0
    while True:
        reply = c.read_packet()
        if reply.startswith("O") and reply != "OK":
            text += bytes.fromhex(reply[1:])
            count += 1
            continue
        check(reply == "OK", "qRcmd ends with OK", reply)
        return text.decode("latin-1").replace("\r", ""), count


def monitor(c, command):
    return monitor_packets(c, command)[0]


if __name__ == "__main__":
    sys.exit(main())
