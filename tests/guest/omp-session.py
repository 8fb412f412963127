#!/usr/bin/env python3
"""The JSON control protocol from a client's side, over UNIX sockets, against the monitor-target
guest program (which loops until CMOS byte 0x0e holds 0xa5, then powers off): the greeting, a
table of requests with the replies they must get (ids echoed, every error class of the protocol
and of the handlers), a descriptor passed with getfd and closed with closefd, events on two
control monitors at once and none on a human monitor, broken, over-deep and oversized messages
each refused while the next request still works, a fresh greeting on reconnecting, and the
SHUTDOWN of a guest powering off with and without -no-shutdown. Replies are compared as parsed
objects."""
import argparse
import atexit
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from monitor_common import check, connect_unix, end_process, make_ocow2, report

class Client:
    """One control-protocol connection: requests and their replies, events kept aside."""

    def __init__(self, path, deadline):
        self.path = path
        self.deadline = deadline
        self.sock = connect_unix(path, deadline, 0.5)
        self.buf = b""
        self.events = []
        self.greeting = self.message()

    def message(self):
        while b"\n" not in self.buf:
            if time.time() > self.deadline:
                raise SystemExit("timed out on %s; have %r" % (self.path, self.buf[-500:]))
            try:
                chunk = self.sock.recv(1 << 20)
            except socket.timeout:
                continue
            if not chunk:
                raise EOFError(self.path)
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        check(line.endswith(b"\r"), "messages end in CR LF", line[-40:])
        return json.loads(line)

    def reply(self):
        while True:
            m = self.message()
            if "event" in m:
                self.events.append(m)
            else:
                return m

    def send_raw(self, data):
        self.sock.settimeout(30)
        self.sock.sendall(data)
        self.sock.settimeout(0.5)

    def request(self, obj, fds=None):
        data = (json.dumps(obj) + "\n").encode()
        if fds:
            socket.send_fds(self.sock, [data], fds)
        else:
            self.sock.sendall(data)
        return self.reply()

    def wait_event(self, name):
        while not any(e["event"] == name for e in self.events):
            self.events.append(self.message())
        for i, e in enumerate(self.events):
            if e["event"] == name:
                return self.events.pop(i)

    def close(self):
        self.sock.close()


def err(cls, data, desc, id_=None):
    r = {"error": {"class": cls, "data": data, "desc": desc}}
    if id_ is not None:
        r["id"] = id_
    return r


OK = {"return": {}}


def start(args, work, extra):
    serial = os.path.join(work, "serial.txt")
    if os.path.exists(serial):
        os.unlink(serial)
    socks = [os.path.join(work, n) for n in ("c1.sock", "c2.sock", "h.sock")]
    for p in socks:
        if os.path.exists(p):
            os.unlink(p)
    cmd = [args.orva, "-nodefaults", "-nographic", "-m", "16", "-bios", args.bios, "-serial", "file:" + serial,
           "-chardev", "socket,id=ctl1,path=%s,server,nowait" % socks[0], "-mon", "chardev=ctl1,mode=control",
           "-omp", "unix:%s,server,nowait" % socks[1], "-monitor", "unix:%s,server,nowait" % socks[2]] + extra
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return proc, socks, serial


def wait_guest(serial, deadline):
    while not os.path.exists(serial) or b"waiting on CMOS" not in open(serial, "rb").read():
        if time.time() > deadline:
            raise SystemExit("the guest never reached its loop")
        time.sleep(0.05)


def human(path, deadline):
    """A human monitor connection; returns the socket after its banner and prompt."""
    s = connect_unix(path, deadline, 0.5)
    buf = b""
    while not buf.endswith(b"(orva) "):
        try:
            buf += s.recv(4096)
        except socket.timeout:
            if time.time() > deadline:
                raise SystemExit("no prompt on the human monitor")
    return s


def human_drain(s):
    buf = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
    except socket.timeout:
        pass
    return buf


def session(args, work):
    disk = os.path.join(work, "disk.ocow2")
    make_ocow2(disk)
    medium = os.path.join(work, "medium.img")
    with open(medium, "wb") as f:
        f.write(b"\0" * 4096)
    proc, socks, serial = start(args, work, [
        "-hda", disk, "-drive", "if=ide,index=2,media=cdrom", "-name", "omptest",
        "-uuid", "12345678-9abc-def0-1122-334455667788", "-global", "e1000.romfile="])
    deadline = time.time() + 90
    try:
        a = Client(socks[0], deadline)
        b = Client(socks[1], deadline)
        h = human(socks[2], deadline)
        check(a.greeting == {"OMP": {"capabilities": []}}, "greeting", a.greeting)
        check(b.greeting == a.greeting, "greeting on -omp", b.greeting)
        wait_guest(serial, deadline)

        memfile = os.path.join(work, "mem.bin")
        table = [
            # The protocol layer.
            ({"execute": "omp_capabilities"}, err("CommandNotFound", {"name": "omp_capabilities"},
                                                   "The command omp_capabilities has not been found")),
            ({"execute": "info", "id": "x"}, err("CommandNotFound", {"name": "info"},
                                                 "The command info has not been found", "x")),
            ({"execute": "query-frobnicate"}, err("CommandNotFound", {"name": "frobnicate"},
                                                  "The command frobnicate has not been found")),
            ({"execute": "query-registers"}, err("CommandNotFound", {"name": "registers"},
                                                 "The command registers has not been found")),
            ({"execute": "sendkey", "arguments": {"string": "a"}},
             err("CommandNotFound", {"name": "sendkey"}, "The command sendkey has not been found")),
            ({"execute": "cpu", "arguments": {"index": 0}},
             err("CommandNotFound", {"name": "cpu"}, "The command cpu has not been found")),
            ([1, 2], err("OMPBadInputObject", {"expected": "object"}, "Bad OMP input object")),
            ({"execute": 3, "id": [1, {"a": "b"}]},
             err("OMPBadInputObject", {"expected": "string"}, "Bad OMP input object", [1, {"a": "b"}])),
            ({"arguments": {}}, err("OMPBadInputObject", {"expected": "execute"}, "Bad OMP input object")),
            ({"execute": "stop", "arguments": [1]},
             err("OMPBadInputObject", {"expected": "object"}, "Bad OMP input object")),
            ({"execute": "block_passwd", "arguments": {"device": "ide0-hd0"}},
             err("MissingParameter", {"name": "password"}, "Parameter password is missing")),
            ({"execute": "getfd", "arguments": {"fdname": 5}},
             err("InvalidParameterType", {"name": "fdname", "expected": "string"},
                 "Invalid parameter type, expected: string")),
            ({"execute": "memsave", "arguments": {"val": "0", "size": 16, "filename": memfile}},
             err("InvalidParameterType", {"name": "val", "expected": "int"}, "Invalid parameter type, expected: int")),
            ({"execute": "eject", "arguments": {"device": "ide1-cd0", "force": "yes"}},
             err("InvalidParameterType", {"name": "force", "expected": "bool"},
                 "Invalid parameter type, expected: bool")),
            # Queries.
            ({"execute": "query-version", "id": 7}, {"return": {"orva": "0.12.5", "package": ""}, "id": 7}),
            ({"execute": "query-status"}, {"return": {"running": True, "singlestep": False}}),
            ({"execute": "query-kvm"}, {"return": {"enabled": False, "present": False}}),
            ({"execute": "query-hpet"}, {"return": {"enabled": True}}),
            ({"execute": "query-name"}, {"return": {"name": "omptest"}}),
            ({"execute": "query-uuid"}, {"return": {"UUID": "12345678-9abc-def0-1122-334455667788"}}),
            ({"execute": "query-balloon"}, err("DeviceNotActive", {"device": "balloon"},
                                               "The balloon device has not been activated by the guest")),
            ({"execute": "query-mice"}, {"return": [{"name": "ORVA PS/2 Mouse", "index": 0, "current": True}]}),
            # Commands.
            ({"execute": "balloon", "arguments": {"value": 1 << 20}},
             err("DeviceNotActive", {"device": "balloon"}, "The balloon device has not been activated by the guest")),
            ({"execute": "eject", "arguments": {"device": "nosuch"}},
             err("DeviceNotFound", {"device": "nosuch"}, "The nosuch device has not been found")),
            ({"execute": "eject", "arguments": {"device": "ide0-hd0"}},
             err("DeviceNotRemovable", {"device": "ide0-hd0"}, "Device ide0-hd0 is not removable")),
            ({"execute": "change", "arguments": {"device": "ide1-cd0", "target": medium, "arg": "nosuchfmt"}},
             err("InvalidBlockFormat", {"name": "nosuchfmt"}, "Invalid block format nosuchfmt")),
            ({"execute": "change", "arguments": {"device": "nosuch", "target": medium}},
             err("DeviceNotFound", {"device": "nosuch"}, "The nosuch device has not been found")),
            ({"execute": "change", "arguments": {"device": "ide1-cd0", "target": os.path.join(work, "absent")}},
             err("UndefinedError", {}, "An undefined error has ocurred")),
            ({"execute": "change", "arguments": {"device": "ide1-cd0", "target": medium, "arg": "raw"}}, OK),
            ({"execute": "eject", "arguments": {"device": "ide1-cd0", "force": True}}, OK),
            ({"execute": "change", "arguments": {"device": "vnc", "target": "passwd"}},
             err("MissingParameter", {"name": "password"}, "Parameter password is missing")),
            ({"execute": "change", "arguments": {"device": "vnc", "target": "passwd", "arg": "secret"}},
             err("SetPasswdFailed", {}, "Could not set password")),
            ({"execute": "change", "arguments": {"device": "vnc", "target": ":1"}},
             err("VNCServerFailed", {"target": ":1"}, "Could not start VNC server on :1")),
            ({"execute": "block_passwd", "arguments": {"device": "nosuch", "password": "x"}},
             err("DeviceNotFound", {"device": "nosuch"}, "The nosuch device has not been found")),
            ({"execute": "block_passwd", "arguments": {"device": "ide0-hd0", "password": "x"}},
             err("InvalidPassword", {}, "The entered password is invalid")),
            ({"execute": "getfd", "arguments": {"fdname": "f"}}, err("FdNotSupplied", {}, "No file descriptor supplied via SCM_RIGHTS")),
            ({"execute": "closefd", "arguments": {"fdname": "f"}},
             err("FdNotFound", {"name": "f"}, "Failed to find file descriptor named f")),
            ({"execute": "memsave", "arguments": {"val": 0x400000, "size": 16, "filename": memfile}}, OK),
            ({"execute": "pmemsave", "arguments": {"val": 0x20000, "size": 16}},
             err("MissingParameter", {"name": "filename"}, "Parameter filename is missing")),
            ({"execute": "pmemsave", "arguments": {"val": 0, "size": -1, "filename": memfile + ".big"}},
             err("UndefinedError", {}, "An undefined error has ocurred")),
            ({"execute": "pci_del", "arguments": {"pci_addr": "0x1f"}}, err("UndefinedError", {},
                                                                           "An undefined error has ocurred")),
        ]
        for i, (req, want) in enumerate(table):
            got = a.request(req)
            check(got == want, "request %d: %s" % (i, json.dumps(req)), "got  %s\nwant %s" % (got, want))
        check(open(memfile, "rb").read() == bytes((i * 7 + 3) & 0xFF for i in range(16)), "memsave wrote the page")
        check(not os.path.exists(memfile + ".big"), "a dump of size -1 is refused before the file is made")

        # Replies whose data varies: checked by their shape.
        got = a.request({"execute": "query-commands"})["return"]
        names = [c["name"] for c in got]
        check("quit" in names and "query-version" in names and "query-status" in names and "info" not in names
              and "sendkey" not in names, "query-commands", names)
        got = a.request({"execute": "query-block"})["return"]
        check(any(d.get("device") == "ide0-hd0" for d in got), "query-block lists the disk", got)
        got = a.request({"execute": "query-cpus"})["return"]
        check(len(got) == 1 and got[0].get("CPU") == 0, "query-cpus", got)
        got = a.request({"execute": "query-chardev"})["return"]
        check(any(d.get("label") == "ctl1" for d in got), "query-chardev lists the control socket", got)
        got = a.request({"execute": "pci_add", "arguments": {"pci_addr": "auto", "type": "nic",
                                                            "opts": "model=e1000"}})
        check(set(got.get("return", {})) == {"domain", "bus", "slot", "function"} and got["return"]["bus"] == 0,
              "pci_add returns the address", got)

        # A descriptor passed with getfd, then closed; a name that begins with a digit is refused.
        r, w = os.pipe()
        check(a.request({"execute": "getfd", "arguments": {"fdname": "1pipe"}}, fds=[r]) ==
              err("InvalidParameter", {"name": "fdname"}, "Invalid parameter fdname"), "getfd of a digit name")
        check(a.request({"execute": "getfd", "arguments": {"fdname": "pipe"}, "id": 1}, fds=[r]) ==
              {"return": {}, "id": 1}, "getfd")
        check(a.request({"execute": "closefd", "arguments": {"fdname": "pipe"}}) == OK, "closefd")
        check(a.request({"execute": "closefd", "arguments": {"fdname": "pipe"}}) ==
              err("FdNotFound", {"name": "pipe"}, "Failed to find file descriptor named pipe"), "closefd twice")
        os.close(r)
        os.close(w)

        # Broken, over-deep and oversized messages are refused; the next request still works.
        status = {"return": {"running": True, "singlestep": False}}
        for what, bad in (("broken", b'{"execute": @}'), ("stray brace", b'}'),
                          ("over-deep", b"[" * 2000 + b"]" * 2000),
                          ("oversized", b'{"execute": "' + b"a" * ((1 << 20) + 16) + b'"}')):
            a.send_raw(bad + b' {"execute": "query-status"}\n')
            check(a.reply() == err("JSONParsing", {}, "Invalid JSON syntax"), what + " is refused")
            check(a.request({"execute": "query-status"}) == status, "a request after the " + what + " message")

        # Events: on both control monitors, none on the human one.
        a.events.clear()
        b.events.clear()
        check(a.request({"execute": "stop"}) == OK, "stop")
        check(a.request({"execute": "query-status"}) == {"return": {"running": False, "singlestep": False}},
              "stopped")
        check(a.request({"execute": "cont"}) == OK, "cont")
        check(a.request({"execute": "system_reset"}) == OK, "system_reset")
        check(a.request({"execute": "system_powerdown"}) == OK, "system_powerdown")
        for c in (a, b):
            for name in ("STOP", "RESET", "POWERDOWN"):
                e = c.wait_event(name)
                ts = e.get("timestamp", {})
                check(set(e) == {"event", "timestamp"} and isinstance(ts.get("seconds"), int)
                      and 0 <= ts.get("microseconds", -1) < 1000000, "%s event on %s" % (name, c.path), e)
        wait_guest(serial, deadline)

        # A reconnect gets a fresh greeting, and a message cut by the disconnect is forgotten.
        a.send_raw(b'{"execute": "query-')
        a.close()
        a = Client(socks[0], deadline)
        check(a.greeting == {"OMP": {"capabilities": []}}, "greeting after a reconnect", a.greeting)
        check(a.request({"execute": "query-status", "id": "again"}) ==
              {"return": {"running": True, "singlestep": False}, "id": "again"}, "a request after the reconnect")

        # The guest powers off: SHUTDOWN on both control monitors, and the process ends.
        h.sendall(b"o/b 0x71 0xa5\r")
        for c in (a, b):
            c.wait_event("SHUTDOWN")
        check(proc.wait(timeout=max(1, deadline - time.time())) == 0, "orva ends after the power-off")
        text = human_drain(h)
        check(b"event" not in text and b"{" not in text, "no event on the human monitor", text)
    finally:
        end_process(proc)


def no_shutdown_session(args, work):
    """With -no-shutdown the power-off stops the machine: SHUTDOWN, then STOP, and quit ends it."""
    proc, socks, serial = start(args, work, ["-no-shutdown"])
    deadline = time.time() + 60
    try:
        a = Client(socks[0], deadline)
        b = Client(socks[1], deadline)
        h = human(socks[2], deadline)
        wait_guest(serial, deadline)
        h.sendall(b"o/b 0x71 0xa5\r")
        for c in (a, b):
            c.wait_event("SHUTDOWN")
            c.wait_event("STOP")
        check(proc.poll() is None, "the process stays after the power-off")
        check(a.request({"execute": "query-status"}) == {"return": {"running": False, "singlestep": False}},
              "the machine is stopped")
        a.send_raw(b'{"execute": "quit"}\n')
        check(proc.wait(timeout=max(1, deadline - time.time())) == 0, "quit ends the process with status 0")
    finally:
        end_process(proc)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("orva")
    ap.add_argument("bios")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="orva-omp-")
    atexit.register(shutil.rmtree, work, True)  # its images, sockets and memory dumps
    session(args, work)
    no_shutdown_session(args, work)
    return report("control protocol")


if __name__ == "__main__":
    sys.exit(main())
