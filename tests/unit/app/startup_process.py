#!/usr/bin/env python3
"""Process tests of start-up that need several runs of orva: configuration files written and read
back, and the PID file of a daemon held by another process."""
import fcntl
import os
import subprocess
import sys
import tempfile


def run(orva, *args):
    p = subprocess.run([orva, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=30)
    return p.returncode, p.stdout.decode("utf-8", "replace")


def check(cond, what, out=""):
    if not cond:
        print(out)
        print("FAIL: " + what)
        sys.exit(1)


def config(orva):
    with tempfile.TemporaryDirectory() as d:
        first, second = os.path.join(d, "a.cfg"), os.path.join(d, "b.cfg")
        # Sets of several groups, a value with a doubled comma, a double quote and a backslash, a
        # set changed by -set and a -global default. Start-up goes on after -writeconfig, so the
        # status of these runs is not what is checked.
        run(orva, "-nodefaults", "-drive", 'file=/img/a,,b "q" \\x,if=ide,id=hd0', "-set", "drive.hd0.cache=none",
            "-chardev", "socket,id=c0,port=4444,server,nowait", "-device", "e1000,mac=1",
            "-global", "isa-fdc.driveA=fd0", "-rtc", "base=utc", "-writeconfig", first)
        with open(first) as f:
            text = f.read()
        check(text.startswith("# orva config file\n\n[drive \"hd0\"]\n"), "written form", text)
        check('  file = "/img/a,b \\"q\\" \\\\x"\n' in text, "escaped value", text)
        check('[global]\n  driver = "isa-fdc"\n  property = "driveA"\n  value = "fd0"\n' in text, "global", text)
        status, out = run(orva, "-nodefaults", "-readconfig", first, "-writeconfig", second)
        with open(second) as f:
            again = f.read()
        check(again == text, "read back differs", text + "\n----\n" + again + out)
        # -writeconfig - writes to standard output and start-up carries on.
        status, out = run(orva, "-nodefaults", "-rtc", "base=utc", "-writeconfig", "-", "-append", "x")
        check('[rtc]\n  base = "utc"\n' in out and "-append only allowed" in out, "writeconfig -", out)
        # A bad line ends the read with status 1.
        bad = os.path.join(d, "bad.cfg")
        with open(bad, "w") as f:
            f.write('[drive]\n  file = "x"\n  #comment\n')
        status, out = run(orva, "-nodefaults", "-readconfig", bad)
        check(status == 1 and "parse error:   #comment" in out, "bad line", out)
        with open(bad, "w") as f:
            f.write('[nosuch]\n')
        status, out = run(orva, "-nodefaults", "-readconfig", bad)
        check(status == 1 and 'there is no option group "nosuch"' in out, "unknown group", out)
        status, out = run(orva, "-nodefaults", "-readconfig", os.path.join(d, "missing.cfg"))
        check(status == 1 and "open " in out and "No such file or directory" in out, "missing file", out)


def pidfile(orva):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "orva.pid")
        # Another process holds the file: the daemon reports it and the foreground exits 1.
        holder = open(path, "w")
        fcntl.lockf(holder, fcntl.LOCK_EX)
        holder.write("1\n")
        holder.flush()
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            # The child keeps the lock (locks belong to processes) until told to go.
            os.close(w)
            with open(path, "r+") as f:
                fcntl.lockf(f, fcntl.LOCK_EX)
                os.read(r, 1)
            os._exit(0)
        os.close(r)
        holder.close()
        import time
        for _ in range(100):
            probe = open(path, "r+")
            try:
                fcntl.lockf(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
                probe.close()
                time.sleep(0.02)
            except OSError:
                probe.close()
                break
        status, out = run(orva, "-nodefaults", "-daemonize", "-pidfile", path)
        check(status == 1 and "Could not acquire pidfile: " in out, "daemon with a held pid file", out)
        status, out = run(orva, "-nodefaults", "-pidfile", path)
        check(status == 1 and "Could not acquire pid file: " in out, "held pid file", out)
        os.write(w, b"x")
        os.waitpid(pid, 0)
        # Once free, the file is taken and holds the new process id alone.
        with open(path, "w") as f:
            f.write("99999999999\n")
        status, out = run(orva, "-nodefaults", "-pidfile", path)
        with open(path) as f:
            content = f.read()
        check(content.endswith("\n") and content.strip().isdigit() and content != "99999999999\n",
              "pid file content %r" % content, out)


if __name__ == "__main__":
    {"config": config, "pidfile": pidfile}[sys.argv[1]](sys.argv[2])
