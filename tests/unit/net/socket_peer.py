#!/usr/bin/env python3
"""A peer of the socket back-end's stream form: connects to PORT and plays MODE.

frames  one 60-byte frame a byte at a time, two frames in one send, a 4096-byte frame, then a
        5000-byte length; prints "closed" when the emulator ends the connection.
huge    one frame, then a length of 0x80000000; prints "closed" at the end of the connection.
stall   prints "connected", reads nothing until a line arrives on standard input, then reads
        frames up to a 5-byte one and prints "ok N" (N frames before it) when each held its
        index and fill in order, else what broke.
"""
import socket
import struct
import sys
import time


def frame(index, size):
    return struct.pack(">I", index) + bytes([index & 0xFF]) * (size - 4)


def prefixed(data):
    return struct.pack(">I", len(data)) + data


def wait_closed(sock):
    sock.settimeout(20)
    try:
        while sock.recv(4096):
            pass
    except OSError:
        pass
    print("closed", flush=True)


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("connection ended after %d bytes" % len(data))
        data += chunk
    return data


def main():
    port, mode = int(sys.argv[1]), sys.argv[2]
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if mode == "frames":
        for byte in prefixed(frame(1, 60)):
            sock.send(bytes([byte]))
            time.sleep(0.002)
        sock.sendall(prefixed(frame(2, 64)) + prefixed(frame(3, 70)))
        sock.sendall(prefixed(frame(4, 4096)))
        time.sleep(0.05)
        sock.sendall(struct.pack(">I", 5000) + frame(5, 100))
        wait_closed(sock)
    elif mode == "huge":
        sock.sendall(prefixed(frame(1, 60)))
        time.sleep(0.05)
        sock.sendall(struct.pack(">I", 0x80000000) + frame(2, 100))
        wait_closed(sock)
    elif mode == "stall":
        print("connected", flush=True)
        sys.stdin.readline()
        sock.settimeout(30)
        i = 0
        while True:
            (length,) = struct.unpack(">I", read_exact(sock, 4))
            data = read_exact(sock, length)
            if length == 5:
                break
            if data != frame(i, length):
                print("frame %d of %d bytes differs" % (i, length), flush=True)
                return
            i += 1
        print("ok %d" % i, flush=True)


if __name__ == "__main__":
    main()
