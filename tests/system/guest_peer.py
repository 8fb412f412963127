"""The host's side of a system test that talks with its guest over the guest's virtio console and
acts on the machine through the human monitor: a listening UNIX socket for the console (its
path replaces @SOCKET@ in the runner's arguments; orva connects to it at start-up), the monitor
served by orva on another (@MONITOR@), and a dialogue run in a thread while run-system-test.py
boots the guest. The dialogue raises PeerError when the guest or the monitor does not answer as
it should; what it adds to problems fails the test too."""
import os
import re
import socket
import subprocess
import threading

PROMPT = b"(orva) "


class PeerError(Exception):
    pass


class Console:
    """Lines to and from the guest's hvc0."""

    def __init__(self, conn):
        self.conn = conn
        self.file = conn.makefile("rb")
        self.sent = set()

    def line(self):
        # What the host sent may come back while the guest's terminal still echoes.
        while True:
            raw = self.file.readline()
            if not raw:
                raise PeerError("the guest's console closed")
            text = raw.decode(errors="replace").strip()
            if text not in self.sent:
                return text

    def send(self, text):
        self.sent.add(text)
        self.conn.sendall(text.encode() + b"\n")

    def expect(self, text):
        got = self.line()
        if got != text:
            raise PeerError("the guest said %r, expected %r" % (got, text))


class Monitor:
    """The human monitor on its UNIX socket: a command typed, the text it printed."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self._until_prompt()

    def _until_prompt(self):
        buf = b""
        while not buf.endswith(PROMPT):
            chunk = self.sock.recv(65536)
            if not chunk:
                raise PeerError("the monitor closed")
            buf += chunk
        return buf

    def cmd(self, line):
        self.sock.sendall(line.encode() + b"\r")
        text = re.sub(r"\x1b\[[0-9]*[A-Za-z]", "", self._until_prompt().decode("latin-1")).replace("\r", "")
        return text[text.index("\n") + 1:-len(PROMPT)]


def run(work, runner, dialogue):
    """Boots the guest with runner (run-system-test.py and its arguments) while dialogue(console,
    monitor, problems) runs; returns the test's exit status, after printing the problems."""
    os.makedirs(work, exist_ok=True)
    console_path = os.path.join(work, "console.sock")
    monitor_path = os.path.join(work, "monitor.sock")
    for p in (console_path, monitor_path):
        if os.path.exists(p):
            os.remove(p)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(console_path)
    listener.listen(1)
    problems = []
    done = threading.Event()

    def peer():
        try:
            conn, _ = listener.accept()
            dialogue(Console(conn), Monitor(monitor_path), problems)
        except (OSError, PeerError) as e:
            problems.append("host peer: %s" % e)
        finally:
            done.set()

    threading.Thread(target=peer, daemon=True).start()
    runner = runner[1:] if runner[:1] == ["--"] else runner
    runner = [arg.replace("@SOCKET@", console_path).replace("@MONITOR@", monitor_path) for arg in runner]
    status = subprocess.run(runner).returncode
    listener.close()
    if not done.is_set():
        problems.append("the guest never finished its side")
    for p in problems:
        print("FAIL: " + p)
    return 1 if problems else status
