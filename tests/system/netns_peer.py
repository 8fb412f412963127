"""What the system-test peers that run orva in namespaces of their own share: entering the
namespaces (a host that cannot make them skips the test, 77), the set-up commands run in them,
TCP servers on threads, and reading a whole file from a connection."""
import ctypes
import errno
import os
import socket
import subprocess
import threading

CLONE_NEWNET = 0x40000000
CLONE_NEWNS = 0x00020000


def unshare(flags, what, what_failed):
    """Enters the namespaces of flags. Returns (libc, None) on success, else (libc, exit status)
    after saying why: 77 (a skip) where the host does not permit it, 1 on any other error."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(flags) != 0:
        err = ctypes.get_errno()
        if err == errno.EPERM:
            print("SKIP: no %s can be made here (unshare: not permitted)" % what)
            return libc, 77
        print("FAIL: cannot make %s: %s" % (what_failed, os.strerror(err)))
        return libc, 1
    return libc, None


def run_setup(commands):
    """Runs each command in turn; 1 (after saying which failed) at the first failure, else 0."""
    for cmd in commands:
        if subprocess.run(cmd).returncode != 0:
            print("FAIL: %s failed" % " ".join(cmd))
            return 1
    return 0


def serve(addr, port, handler, backlog):
    """Accepts connections on addr:port on a daemon thread, handing each to handler."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((addr, port))
    listener.listen(backlog)

    def loop():
        while True:
            conn, _ = listener.accept()
            with conn:
                try:
                    handler(conn)
                except OSError:
                    pass

    threading.Thread(target=loop, daemon=True).start()


def read_up_to(conn, size):
    """The bytes conn sends until size have come or it closes."""
    got = bytearray()
    while len(got) < size:
        chunk = conn.recv(65536)
        if not chunk:
            break
        got.extend(chunk)
    return got


def runner_command(runner):
    """The run-system-test.py command line after the peer's own options."""
    return runner[1:] if runner[:1] == ["--"] else runner
