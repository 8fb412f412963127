#!/usr/bin/env python3
"""An old-style NBD server over a UNIX socket with a 1 MiB memory export that misbehaves on
purpose: the first read request of each connection gets the reply MODE names, every later one a
correct reply. Usage: nbd_fake_server.py SOCKET MODE; serves connections until killed."""
import os
import socket
import struct
import sys
import time

SIZE = 1 << 20
REQUEST_MAGIC = 0x25609513
REPLY_MAGIC = 0x67446698


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def serve(conn, mode, disk):
    if mode == "bad-hello":
        conn.sendall(b"NBDMAGIX" + struct.pack(">QQ", 0x0000420281861253, SIZE) + bytes(128))
        return
    if mode == "short-hello":
        conn.sendall(b"NBDMAGIC" + struct.pack(">Q", 0x0000420281861253))
        return
    if mode == "huge-size":
        conn.sendall(b"NBDMAGIC" + struct.pack(">QQ", 0x0000420281861253, 1 << 63) + bytes(128))
        return
    conn.sendall(b"NBDMAGIC" + struct.pack(">QQ", 0x0000420281861253, SIZE) + bytes(128))
    misbehaved = False
    while True:
        head = recv_exact(conn, 28)
        if head is None:
            return
        magic, kind, handle, offset, length = struct.unpack(">IIQQI", head)
        if magic != REQUEST_MAGIC or kind == 2:
            return
        if kind == 1:
            data = recv_exact(conn, length)
            if data is None:
                return
            disk[offset:offset + length] = data
            conn.sendall(struct.pack(">IIQ", REPLY_MAGIC, 0, handle))
            continue
        data = bytes(disk[offset:offset + length])
        if misbehaved or mode == "good":
            conn.sendall(struct.pack(">IIQ", REPLY_MAGIC, 0, handle) + data)
            continue
        misbehaved = True
        if mode == "bad-magic":
            conn.sendall(struct.pack(">IIQ", 0x12345678, 0, handle) + data)
        elif mode == "other-handle":
            conn.sendall(struct.pack(">IIQ", REPLY_MAGIC, 0, handle + 1) + data)
        elif mode == "error-5":
            conn.sendall(struct.pack(">IIQ", REPLY_MAGIC, 5, handle))
        elif mode == "error-high":
            conn.sendall(struct.pack(">IIQ", REPLY_MAGIC, 0x80000000, handle))
        elif mode == "short-data":
            conn.sendall(struct.pack(">IIQ", REPLY_MAGIC, 0, handle) + data[:length // 2])
            conn.shutdown(socket.SHUT_WR)
        elif mode == "trickle":
            # The header at once (so the read of the data is what times out, however slowly a
            # loaded host runs this script), then a byte every 0.1 s: each wait is short, the
            # transfer never ends in time.
            conn.sendall(struct.pack(">IIQ", REPLY_MAGIC, 0, handle))
            for b in data:
                conn.sendall(bytes([b]))
                time.sleep(0.1)
        elif mode == "stall":
            while conn.recv(4096):
                pass
            return


def main():
    path, mode = sys.argv[1], sys.argv[2]
    disk = bytearray(SIZE)
    for i in range(0, SIZE, 512):
        disk[i:i + 4] = struct.pack(">I", i // 512)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path + ".tmp")
    listener.listen(4)
    os.rename(path + ".tmp", path)  # the socket appears only once it listens
    while True:
        conn, _ = listener.accept()
        try:
            serve(conn, mode, disk)
        except OSError:
            pass
        finally:
            conn.close()
        time.sleep(0)


if __name__ == "__main__":
    main()
