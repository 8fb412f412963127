"""Helpers shared by the monitor sessions: the checks and their report, an ocow2 image made from
scratch, a UNIX-socket connection that waits for the emulator to listen, and a human monitor
session typed over it."""
import argparse
import re
import socket
import struct
import time


def make_ocow2(path, size=8 << 20, encrypted=False):
    """An empty ocow2 image: header, one L1 cluster, the reference table and one block, 64 KB
    clusters; with encrypted set its clusters are AES-encrypted (crypt method 1)."""
    c = 1 << 16
    header = struct.pack(">IIQIIQIIQQIIQ", 0x4F4649FB, 2, 0, 0, 16, size, 1 if encrypted else 0, 1, c, 2 * c, 1,
                         0, 0)
    image = bytearray(4 * c)
    image[0:len(header)] = header
    image[2 * c:2 * c + 8] = struct.pack(">Q", 3 * c)
    for i in range(4):
        image[3 * c + 2 * i:3 * c + 2 * i + 2] = struct.pack(">H", 1)
    with open(path, "wb") as f:
        f.write(image)


def free_port():
    """A TCP port on the loopback address that nothing listens on just now."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def program_arguments():
    """The command line of a session against a guest program: orva, the program's image and the
    ELF file of its symbols."""
    ap = argparse.ArgumentParser()
    ap.add_argument("orva")
    ap.add_argument("bios")
    ap.add_argument("elf")
    return ap


def connect_unix(path, deadline, timeout=1.0):
    """A stream connection to path, retried until the deadline while nobody listens yet."""
    while time.time() < deadline:
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(path)
            s.settimeout(timeout)
            return s
        except OSError:
            s.close()
            time.sleep(0.05)
    raise SystemExit("could not connect to " + path)


PROMPT = b"(orva) "
failures = []


def check(cond, what, got=""):
    if not cond:
        failures.append(what)
        print("FAILED: %s\n%s" % (what, got))


def report(name):
    """The exit status of a session: 1 after a failed check, else 0."""
    if failures:
        print("%d checks failed" % len(failures))
        return 1
    print("%s: all checks passed" % name)
    return 0


def end_process(proc):
    """Ends the emulator if it still runs, and shows what it printed."""
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    out = proc.stdout.read().decode(errors="replace")
    if out:
        print(out)


def plain(data):
    """Terminal output as text: escape sequences and carriage returns taken out."""
    text = data.decode("latin-1")
    text = re.sub(r"\x1b\[[0-9]*[A-Za-z]", "", text)
    return text.replace("\r", "")


class Session:
    def __init__(self, path, deadline):
        self.sock = connect_unix(path, deadline)
        self.deadline = deadline
        self.buf = b""

    def read_until(self, pred):
        while not pred(self.buf):
            if time.time() > self.deadline:
                raise SystemExit("timed out; last output:\n" + plain(self.buf[-2000:]))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                raise SystemExit("monitor closed; last output:\n" + plain(self.buf[-2000:]))
            self.buf += chunk

    def keys(self, data):
        """Types the bytes and returns what the command printed before the next prompt."""
        self.buf = b""
        self.sock.sendall(data)
        self.read_until(lambda b: b.endswith(PROMPT) and b"\r\n" in b)
        out = plain(self.buf[:-len(PROMPT)])
        return out[out.index("\n") + 1:]

    def cmd(self, line):
        return self.keys(line.encode() + b"\r")
