"""Helpers shared by the monitor sessions: an ocow2 image made from scratch and a UNIX-socket
connection that waits for the emulator to listen."""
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
