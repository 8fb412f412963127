"""Runs the VNC test server and talks to it: commands on its standard input, the lines it prints
(scancodes, pointer events, status) read back."""
import os
import queue
import subprocess
import threading
import time


class Server:
    def __init__(self, binary, data_dir, display, extra=(), work=None):
        self.work = work
        cmd = [binary, "--data", data_dir, "--display", display] + list(extra)
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines.put), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr.append), daemon=True).start()
        first = None
        end = time.time() + 10
        while first is None and time.time() < end:
            first = self.line(0.05)
            if first is None and self.proc.poll() is not None:
                time.sleep(0.1)   # what it printed on the way out
                break
        if not first or not first.startswith("ready"):
            raise AssertionError("the server did not start: %r %s" % (first, "".join(self.stderr)))
        self.address = first.split()[1]

    @staticmethod
    def _pump(stream, put):
        for line in stream:
            put(line.rstrip("\n"))

    def line(self, timeout=5):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def drain(self, wait=0.3):
        """The lines printed within wait seconds."""
        out = []
        end = time.time() + wait
        while True:
            line = self.line(max(0, end - time.time()))
            if line is None:
                return out
            out.append(line)

    def events(self, count, timeout=5):
        """At least count lines (within timeout), then whatever follows within 0.3 s."""
        out = []
        end = time.time() + timeout
        while len(out) < count:
            line = self.line(max(0.01, end - time.time()))
            if line is None:
                break
            out.append(line)
        return out + self.drain()

    def cmd(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def ask(self, text, timeout=5):
        """A command whose answer is one line."""
        self.drain(0.05)
        self.cmd(text)
        return self.line(timeout)

    def info(self, timeout=5):
        """The status query's one line, past the input events ("key", "mouse") a client's
        messages still being read may print before it."""
        end = time.time() + timeout
        line = self.ask("info", timeout)
        while line is not None and line.startswith(("key ", "mouse ")):
            line = self.line(max(0.01, end - time.time()))
        return line

    def dump(self):
        path = os.path.join(self.work, "picture-%d.ppm" % time.monotonic_ns())
        self.drain(0.05)
        self.cmd("dump " + path)
        if self.line(5) != "dumped":
            raise AssertionError("no dump")
        return path

    def stop(self):
        self.proc.stdin.close()
        try:
            return self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()
