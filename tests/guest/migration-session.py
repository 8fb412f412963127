#!/usr/bin/env python3
"""Live migration between two orva processes on this host, driven through their monitors, with
the migrate-counter guest (a count on COM1, memory dirtied on every pass, and in its disk variant a
disk written all the time). Each scenario checks that the destination continues the count with no
gap and no repeat, that the source ends stopped and reports the migration, or, where the
migration must not happen, that the source keeps counting and the destination stays stopped.

Scenarios (one per run): tcp, exec, exec-refused, unix-fd, cancel-kill, block."""
import argparse
import ctypes
import hashlib
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

from monitor_common import Session, check, connect_unix, free_port, report

COUNT_LINE = re.compile(rb"c ([0-9a-f]{8})\n")
PR_SET_PDEATHSIG = 1


def die_with_parent():
    """An emulator outlives no session that ends early (a timeout kills only the script)."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Machine:
    """One orva process: COM1 into a file, a human monitor on a UNIX socket."""

    def __init__(self, args, work, name, extra=(), pass_fds=(), bios=None):
        self.name = name
        self.serial = os.path.join(work, name + ".serial")
        self.sock = os.path.join(work, name + ".mon")
        self.log = open(os.path.join(work, name + ".log"), "wb+")
        cmd = [args.orva, "-nodefaults", "-nographic", "-m", "32", "-bios", bios or args.bios,
               "-serial", "file:" + self.serial, "-monitor", "unix:%s,server,nowait" % self.sock] + list(extra)
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=subprocess.STDOUT, pass_fds=pass_fds,
                                     preexec_fn=die_with_parent)
        self.mon = Session(self.sock, time.time() + 300)
        self.mon.read_until(lambda b: b.endswith(b"(orva) "))

    def cmd(self, line):
        return self.mon.cmd(line)

    def counts(self):
        with open(self.serial, "rb") as f:
            return f.read()

    def last_count(self):
        found = COUNT_LINE.findall(self.counts())
        return int(found[-1], 16) if found else 0

    def wait_counts(self, more, timeout=30):
        """Waits until the count has gone at least `more` past where it is now."""
        start = self.last_count()
        deadline = time.time() + timeout
        while self.last_count() < start + more:
            if time.time() > deadline or self.proc.poll() is not None:
                return False
            time.sleep(0.02)
        return True

    def running(self):
        return "VM status: running" in self.cmd("info status")

    def wait_output(self, text, timeout=20):
        """Waits until the process has printed text."""
        deadline = time.time() + timeout
        while text not in self.output():
            if time.time() > deadline or self.proc.poll() is not None:
                return False
            time.sleep(0.02)
        return True

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def check_continued(src, dst, what):
    """The destination's first count follows the source's last one, and both runs are unbroken."""
    text = src.counts() + dst.counts()
    counts = [int(n, 16) for n in COUNT_LINE.findall(text)]
    broken = [(a, b) for a, b in zip(counts, counts[1:]) if b != a + 1]
    src_last = src.last_count()
    dst_first = COUNT_LINE.search(dst.counts())
    check(src_last > 0 and dst_first is not None, what + ": both sides counted",
          "source %d, destination %r" % (src_last, dst.counts()[:40]))
    check(not broken, what + ": the count goes on with no gap or repeat", broken[:5])
    check(not dst.counts().startswith(b"counter: start"), what + ": the destination did not boot afresh",
          dst.counts()[:40])


def check_source_done(src, what):
    check("Migration status: completed" in src.cmd("info migrate"), what + ": info migrate says completed")
    check(not src.running(), what + ": the source ends stopped")
    n = src.last_count()
    time.sleep(0.2)
    check(src.last_count() == n, what + ": the source counts no more")


def check_source_alive(src, status, what):
    out = src.cmd("info migrate")
    check("Migration status: %s" % status in out, what + ": info migrate says " + status, out)
    check(src.running() and src.wait_counts(50), what + ": the source keeps running and counting")


def incoming(args, work, name, uri, extra=(), **kw):
    return Machine(args, work, name, ["-incoming", uri] + list(extra), **kw)


def scenario_tcp(args, work):
    src = Machine(args, work, "src")
    src.wait_counts(100)
    check(src.cmd("info migrate").strip() == "", "tcp: info migrate prints nothing before a migration")
    port = free_port()
    dst = incoming(args, work, "dst", "tcp:127.0.0.1:%d" % port)
    check(not dst.running() and dst.counts() == b"", "tcp: the destination waits stopped")
    # Bad targets fail at once and leave the monitor usable.
    check("migration failed" in src.cmd("migrate tcp:nohost"), "tcp: no port fails at once")
    out = src.cmd("migrate bogus:1")
    check("unknown migration protocol: bogus:1\nmigration failed" in out, "tcp: unknown protocol", out)
    src.cmd("migrate tcp:127.0.0.1:%d" % free_port())   # nobody listens there
    check("Migration status: failed" in src.cmd("info migrate") and src.running(),
          "tcp: a refused connection fails the job, the source runs")

    out = src.cmd("migrate tcp:127.0.0.1:%d" % port)
    check("migration failed" not in out, "tcp: migrate succeeds", out)
    check_source_done(src, "tcp")
    check(dst.wait_counts(200) and dst.running(), "tcp: the destination counts on")
    check_continued(src, dst, "tcp")
    return [src, dst]


def scenario_exec(args, work):
    src = Machine(args, work, "src", ["-omp", "unix:%s,server,nowait" % os.path.join(work, "src.omp")])
    src.wait_counts(100)
    image = os.path.join(work, "state.bin")
    # A control monitor cannot wait: migrate without -d runs detached and answers success.
    omp = connect_unix(os.path.join(work, "src.omp"), time.time() + 30, 30)
    f = omp.makefile("rwb")
    json.loads(f.readline())
    f.write(b'{"execute": "migrate", "arguments": {"uri": "exec:cat > %s"}}\n' % image.encode())
    f.flush()
    reply = json.loads(f.readline())
    check(reply == {"return": {}}, "exec: control-mode migrate answers {}", reply)
    deadline = time.time() + 60
    while "Migration status: active" in src.cmd("info migrate") and time.time() < deadline:
        time.sleep(0.05)
    check_source_done(src, "exec")
    dst = incoming(args, work, "dst", "exec:cat " + image)
    check(dst.wait_counts(200) and dst.running(), "exec: the destination counts on")
    check_continued(src, dst, "exec")

    # -S keeps the destination stopped after the load; cont then continues the same count.
    held = incoming(args, work, "held", "exec:cat " + image, ["-S"])
    time.sleep(0.5)
    check(not held.running() and held.counts() == b"", "exec: with -S the loaded machine stays stopped")
    held.cmd("cont")
    check(held.wait_counts(50), "exec: cont runs the loaded machine")
    # The source may have stopped half-way through a line that the held machine finishes, so
    # the count after the source's last whole line is read from the two outputs joined.
    src_lines = len(COUNT_LINE.findall(src.counts()))
    joined = COUNT_LINE.findall(src.counts() + held.counts())
    first = int(joined[src_lines], 16) if len(joined) > src_lines else None
    check(first == src.last_count() + 1, "exec: the held machine continues the count")
    return [src, dst, held]


def scenario_exec_refused(args, work):
    """Streams that must not load, and commands whose failure must count."""
    src = Machine(args, work, "src")
    src.wait_counts(100)
    # Outgoing commands that fail: at once, and only after taking every byte.
    for command in ("false", "cat > /dev/null; exit 3", "cat > /dev/null; kill -9 $$"):
        src.cmd("migrate \"exec:%s\"" % command)
        check_source_alive(src, "failed", "exec:%s" % command)
    image = os.path.join(work, "state.bin")
    src.cmd("migrate \"exec:cat > %s\"" % image)
    check("Migration status: completed" in src.cmd("info migrate"), "exec: the good stream was written")
    data = open(image, "rb").read()
    bad = {
        "truncated": data[:len(data) // 2],
        "short-by-one": data[:-1],
        "magic": b"X" + data[1:],
        "record-type": data[:8] + b"\x7f" + data[9:],
        "end-record": data[:-1] + b"\x05",
    }
    procs = [src]
    for name, content in bad.items():
        path = os.path.join(work, name + ".bin")
        with open(path, "wb") as f:
            f.write(content)
        dst = incoming(args, work, name, "exec:cat " + path)
        procs.append(dst)
    # A stream that loads but whose command then fails is refused as well.
    dst = incoming(args, work, "status", "exec:cat %s; exit 4" % image)
    procs.append(dst)
    time.sleep(1.0)
    for dst in procs[1:]:
        out = dst.output()
        check("load of migration failed" in out, "exec %s: refused with an error" % dst.name, out)
        check(not dst.running() and dst.counts() == b"", "exec %s: the destination was not started" % dst.name)
    return procs


def scenario_unix_fd(args, work):
    src = Machine(args, work, "src")
    src.wait_counts(100)
    path = os.path.join(work, "mig.sock")
    # A stale socket file of that name is taken away; any other file is left alone.
    stale = socket.socket(socket.AF_UNIX)
    stale.bind(path)
    stale.close()
    plain = os.path.join(work, "plain")
    open(plain, "w").write("keep me")
    refused = incoming(args, work, "refused", "unix:" + plain)
    time.sleep(0.3)
    check("bind(unix:%s): " % plain in refused.output() and open(plain).read() == "keep me",
          "unix: an ordinary file at the path is kept", refused.output())
    dst = incoming(args, work, "dst", "unix:" + path)
    src.cmd("migrate unix:" + path)
    check_source_done(src, "unix")
    time.sleep(0.3)
    check(not dst.running(), "unix: the destination stays stopped after the load")
    dst.cmd("cont")
    check(dst.wait_counts(100), "unix: cont runs the destination")
    check_continued(src, dst, "unix")

    # fd: the source gets one end of a socket pair through getfd, the destination inherits the other.
    a, b = socket.socketpair()
    dst2 = incoming(args, work, "dst2", "fd:%d" % b.fileno(), pass_fds=[b.fileno()])
    b.close()
    src2 = dst   # the machine that came over by unix: goes on by fd:
    check("migration failed" in src2.cmd("migrate fd:nosuch"), "fd: a name getfd never stored fails")
    # The human monitor reads a byte at a time: the descriptor rides on the line's last byte.
    src2.mon.buf = b""
    src2.mon.sock.sendall(b"getfd mig")
    socket.send_fds(src2.mon.sock, [b"\r"], [a.fileno()])
    src2.mon.read_until(lambda buf: buf.endswith(b"(orva) ") and b"\r\n" in buf)
    a.close()
    out = src2.cmd("migrate fd:mig")
    check("migration failed" not in out, "fd: migrate succeeds", out)
    check_source_done(src2, "fd")
    check("migration failed" in src2.cmd("migrate fd:mig"), "fd: the descriptor was taken by the migration")
    check(dst2.wait_counts(100) and dst2.running(), "fd: the destination counts on")
    check_continued(src2, dst2, "fd")
    return [src, refused, dst, dst2]


def scenario_cancel_kill(args, work):
    src = Machine(args, work, "src")
    src.wait_counts(100)
    port = free_port()
    dst = incoming(args, work, "dst", "tcp:127.0.0.1:%d" % port)
    # A small budget, and no downtime allowed: the live passes can never end by themselves.
    src.cmd("migrate_set_speed 10k")
    src.cmd("migrate_set_downtime 0")
    src.cmd("migrate -d tcp:127.0.0.1:%d" % port)
    out = src.cmd("info migrate")
    check("Migration status: active" in out and "transferred ram:" in out and re.search("total ram: [0-9]+ kbytes", out),
          "cancel: info migrate shows the active job", out)
    check("disk" not in out, "cancel: no disk lines without -b", out)
    check("migration already in progress" in src.cmd("migrate tcp:127.0.0.1:%d" % port),
          "cancel: a second migrate is refused")
    src.cmd("migrate_cancel")
    check_source_alive(src, "cancelled", "cancel")
    time.sleep(0.3)
    check("load of migration failed" in dst.output() and not dst.running(),
          "cancel: the destination refused the cut stream and waits", dst.output())

    # The listener takes the next connection, and a killed destination leaves the source running.
    src.cmd("migrate -d tcp:127.0.0.1:%d" % port)
    time.sleep(0.3)
    dst.stop()
    deadline = time.time() + 30
    while "Migration status: active" in src.cmd("info migrate") and time.time() < deadline:
        time.sleep(0.1)
    check_source_alive(src, "failed", "killed destination")

    # A destination that reads nothing: cancel does not wait for it to take the buffered rest.
    port = free_port()
    stalled = incoming(args, work, "stalled", "tcp:127.0.0.1:%d" % port)
    stalled.proc.send_signal(signal.SIGSTOP)
    src.cmd("migrate_set_speed 1g")
    src.cmd("migrate -d tcp:127.0.0.1:%d" % port)
    time.sleep(0.5)
    t0 = time.time()
    src.cmd("migrate_cancel")
    check(time.time() - t0 < 5, "stalled destination: cancel returns at once")
    check_source_alive(src, "cancelled", "stalled destination")
    stalled.stop()

    # At full speed the next one goes through.
    port = free_port()
    dst2 = incoming(args, work, "dst2", "tcp:127.0.0.1:%d" % port)
    src.cmd("migrate_set_speed 1g")
    src.cmd("migrate_set_downtime 30ms")
    src.cmd("migrate tcp:127.0.0.1:%d" % port)
    check_source_done(src, "after cancel")
    check(dst2.wait_counts(100), "after cancel: the destination counts on")
    check_continued(src, dst2, "after cancel")
    return [src, dst, stalled, dst2]


def md5(path):
    return hashlib.md5(open(path, "rb").read()).hexdigest()


def scenario_block(args, work):
    disk_src = os.path.join(work, "src.img")
    disk_dst = os.path.join(work, "dst.img")
    rnd = random.Random(50)
    with open(disk_src, "wb") as f:
        f.write(bytes(rnd.getrandbits(8) for _ in range(1 << 16)) * 128)   # 8 MB
    with open(disk_dst, "wb") as f:
        f.truncate(8 << 20)
    src = Machine(args, work, "src", ["-drive", "file=%s,if=ide,index=0,format=raw" % disk_src], bios=args.disk_bios)
    src.wait_counts(100)
    port = free_port()
    dst = incoming(args, work, "dst", "tcp:127.0.0.1:%d" % port,
                   ["-drive", "file=%s,if=ide,index=0,format=raw" % disk_dst, "-S"], bios=args.disk_bios)
    # A budget of 1 MB a tick makes the bulk copy take several passes while the guest writes.
    src.cmd("migrate_set_speed 10m")
    src.cmd("migrate -d -b tcp:127.0.0.1:%d" % port)
    time.sleep(0.15)
    out = src.cmd("info migrate")
    check("transferred disk:" in out and "total disk: 8192 kbytes" in out, "block: info migrate shows the disk",
          out)
    deadline = time.time() + 60
    while "Migration status: active" in src.cmd("info migrate") and time.time() < deadline:
        time.sleep(0.05)
    check_source_done(src, "block")
    # The source is done once it has sent the last chunk; the destination may still be taking it.
    check(dst.wait_output("Completed 100 %"), "block: the destination received every chunk", dst.output()[-300:])
    check(md5(disk_src) == md5(disk_dst), "block: the blank destination disk ends equal to the source's")
    dst.cmd("cont")
    check(dst.wait_counts(100), "block: the destination counts on")
    check_continued(src, dst, "block")

    # -i over a shared base: only what the overlay holds travels. The destination here only
    # stores the stream; its size shows what was sent.
    src2 = Machine(args, work, "inc", ["-drive", "file=%s,if=ide,index=0,format=raw,snapshot=on" % disk_src],
                   bios=args.bios)
    src2.wait_counts(50)
    streams = {}
    for flag in ("", "-i ", "-b "):
        path = os.path.join(work, "state%s.bin" % flag.strip())
        out = src2.cmd("migrate %s\"exec:cat > %s\"" % (flag, path))
        streams[flag.strip()] = (out, os.path.getsize(path))
        src2.cmd("cont")
    check("Start migration for ide0-hd0 with shared base image" in streams["-i"][0], "block -i: announced",
          streams["-i"][0])
    check("Start full migration for ide0-hd0" in streams["-b"][0] and "Block migration completed" in streams["-b"][0],
          "block -b: announced and completed", streams["-b"][0])
    plain, inc, full = streams[""][1], streams["-i"][1], streams["-b"][1]
    # RAM differs a little between the runs; each chunk is a megabyte.
    check(abs(inc - plain) < (512 << 10) and full - plain > (8 << 20) - (512 << 10),
          "block -i: no chunk of an empty overlay is sent", "plain %d, -i %d, -b %d bytes" % (plain, inc, full))
    return [src, dst, src2]


SCENARIOS = {
    "tcp": scenario_tcp,
    "exec": scenario_exec,
    "exec-refused": scenario_exec_refused,
    "unix-fd": scenario_unix_fd,
    "cancel-kill": scenario_cancel_kill,
    "block": scenario_block,
}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("scenario", choices=sorted(SCENARIOS))
    p.add_argument("orva")
    p.add_argument("bios")
    p.add_argument("disk_bios")
    args = p.parse_args()
    work = tempfile.mkdtemp(prefix="orva-migration-")
    machines = []
    try:
        machines = SCENARIOS[args.scenario](args, work)
    finally:
        for m in machines:
            m.stop()
        if failures_seen():
            for m in machines:
                print("---- %s ----\n%s" % (m.name, m.output()[-2000:]))
        subprocess.call(["rm", "-rf", work])
    return report("migration " + args.scenario)


def failures_seen():
    import monitor_common
    return bool(monitor_common.failures)


if __name__ == "__main__":
    sys.exit(main())
