#!/usr/bin/env python3
"""The VNC server against a Python RFB client: handshake cases, every encoding's pixels against
the test server's picture (raw, CopyRect after a copy on the hub, the hextile tile kinds, zlib
across rectangles and after SetEncodings, converted pixel formats), the pseudo-encodings, keys
and pointer, VNC authentication, VeNCrypt over TLS with certificate-name access lists, the status
query, display-string errors, and hostile clients closed while the others go on.
Usage: vnc-protocol.py VNC-TEST-SERVER DATA-DIR"""
import json
import os
import shutil
import socket
import struct
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "frontends"))
from frontend_run import verdict  # noqa: E402
from rfb_client import Client, Closed, PixelFormat, read_ppm  # noqa: E402
from vnc_certs import free_display, make_certs  # noqa: E402
from vnc_server import Server  # noqa: E402

BINARY = DATA = WORK = None
errors = []


def check(cond, text):
    if not cond:
        errors.append(text)
    return cond


def server(display_opts="", extra=(), tcp=False):
    """A test server on a UNIX socket, or on a loopback TCP port (the status query reports
    only TCP addresses); with the address to connect to."""
    if tcp:
        n = free_display()
        return Server(BINARY, DATA, "127.0.0.1:%d" % n + display_opts, extra, WORK), ("127.0.0.1", 5900 + n)
    path = os.path.join(WORK, "vnc-%d.sock" % time.monotonic_ns())
    return Server(BINARY, DATA, "unix:" + path + display_opts, extra, WORK), path


def picture(srv):
    return read_ppm(srv.dump())[2]


def full(c):
    c.request(0)
    return c.update_covering(lambda r: covers(r, c.width, c.height))


def covers(rects, width, height):
    return sum(w * h for x, y, w, h, e in rects if e in (0, 5, 6)) >= width * height


def case_handshake():
    srv, path = server()
    try:
        c = Client(path)
        c.version()
        check(c.security() == [1], "a 3.8 client is offered only type 1")
        c.init()
        check((c.width, c.height, c.name) == (640, 480, b"ORVA"), "ServerInit %s" % ((c.width, c.height, c.name),))
        check(c.pf.pack() == PixelFormat(32, 24, 0, 1, 255, 255, 255, 16, 8, 0).pack(), "the server's format")
        for version in (b"RFB 003.003\n", b"RFB 003.005\n"):
            c = Client(path)
            c.version(version)
            check(c.u32() == 1, "%r is told security type 1" % version)
            c.init()
            check(c.width == 640, "%r reaches ServerInit" % version)
        for version in (b"RFB 003.006\n", b"RFB 004.000\n", b"XYZ 003.008\n"):
            c = Client(path)
            c.version(version)
            answer = c.sock.recv(16)
            check(answer in (b"\0\0\0\0", b""), "%r got %r" % (version, answer))
            check(c.is_closed(), "%r is disconnected" % version)
        c = Client(path)
        c.version()
        c.recv(2)
        c.send(b"\x02")
        check(c.u32() == 1 and c.u32() == 22 and c.recv(22) == b"Authentication failed\0",
              "choosing another type gets the reason")
        check(c.is_closed(), "and is disconnected")
    finally:
        srv.stop()


def case_encodings():
    srv, path = server()
    try:
        want = picture(srv)
        for encodings, name in (([0], "raw"), ([5], "hextile"), ([6, 5, 0], "zlib")):
            c = Client(path).connect()
            c.set_encodings(encodings)
            full(c)
            bad = c.mismatches(want)
            check(not bad, "%s: %d pixels differ, first %s" % (name, len(bad), bad[:3]))
            if name == "hextile":
                for kind in ("raw", "solid", "same", "two-colour", "coloured"):
                    check(c.tiles.get(kind), "hextile sent no %s tile (%s)" % (kind, c.tiles))
            if name == "zlib":
                # More rectangles on the same stream, then a new stream after SetEncodings.
                srv.cmd("fill 10 10 50 20 123456")
                srv.cmd("fill 300 200 40 40 654321")
                c.request(1)
                c.update_covering(lambda r: sum(w * h for x, y, w, h, e in r) >= 50 * 20 + 40 * 40)
                c.set_encodings([6])
                srv.cmd("fill 100 300 16 16 ff00ff")
                c.request(1)
                c.update_covering(lambda r: sum(w * h for x, y, w, h, e in r) >= 256)
                bad = c.mismatches(picture(srv))
                check(not bad, "zlib after changes: %d pixels differ, first %s" % (len(bad), bad[:3]))
            c.close()
        # Another pixel format: converted raw and hextile, and the 5-6-5 example.
        for pf, name, encs in ((PixelFormat(16, 16, 0, 1, 31, 63, 31, 11, 5, 0), "565 little-endian", (0, 5)),
                               (PixelFormat(16, 16, 1, 1, 31, 63, 31, 0, 5, 11), "565 big-endian, BGR", (5,)),
                               (PixelFormat(8, 8, 0, 1, 7, 7, 3, 0, 3, 6), "8-bit BGR233", (5,)),
                               (PixelFormat(32, 24, 1, 1, 255, 255, 255, 0, 8, 16), "32-bit big-endian BGR", (0,)),
                               (PixelFormat(32, 24, 0, 1, 255, 255, 255, 16, 8, 0), "the display's own", (0,))):
            for enc in encs:
                c = Client(path).connect()
                c.set_pixel_format(pf)
                c.set_encodings([enc])
                full(c)
                bad = c.mismatches(picture(srv))
                check(not bad, "%s, encoding %d: %d pixels differ, first %s" % (name, enc, len(bad), bad[:3]))
                c.close()
        c = Client(path).connect()
        c.set_pixel_format(PixelFormat(16, 16, 0, 1, 31, 63, 31, 11, 5, 0))
        srv.cmd("fill 0 0 16 1 ff8040")
        c.request(0, 0, 0, 16, 1)
        c.update_covering(lambda r: any(y == 0 for x, y, w, h, e in r))
        c.close()
        raw = Client(path).connect()
        raw.set_pixel_format(PixelFormat(16, 16, 0, 1, 31, 63, 31, 11, 5, 0))
        raw.request(0, 0, 0, 640, 1)
        raw.u8(), raw.u8()
        n = raw.u16()
        x, y, w, h, enc = struct.unpack(">HHHHi", raw.recv(12))
        first = raw.recv(2)
        check(first == bytes([8, 252]), "red 255 green 128 blue 64 in 5-6-5 is %r" % first)
        raw.close()
    finally:
        srv.stop()


def case_copy_and_resize():
    srv, path = server()
    try:
        copier = Client(path).connect()
        copier.set_encodings([1, 0, -223, 0x574D5669])
        plain = Client(path).connect()
        plain.set_encodings([0])
        for c in (copier, plain):
            full(c)
        srv.cmd("copy 0 16 0 0 640 200")
        rects = copier.update_covering(lambda r: any(e == 1 for *_, e in r))
        check([r for r in rects if r[4] == 1] == [(0, 0, 640, 200, 1)], "one CopyRect: %s" % rects)
        want = picture(srv)
        plain.request(1)
        plain.update_covering(lambda r: sum(w * h for x, y, w, h, e in r) >= 640 * 100)
        for c, name in ((copier, "copyrect"), (plain, "plain")):
            bad = c.mismatches(want)
            check(not bad, "after the copy the %s client has %d pixels wrong" % (name, len(bad)))
        srv.cmd("resize 800 600")
        copier.request(1)
        rects = copier.update_covering(lambda r: any(e == -223 for *_, e in r))
        check((-223, 0, 0, 800, 600) in copier.pseudo, "desktop size: %s" % copier.pseudo)
        check((0x574D5669, 0, 0, 800, 600) in copier.pseudo, "WMVi: %s" % copier.pseudo)
        copier.request(0)
        copier.update_covering(lambda r: covers(r, 800, 600))
        bad = copier.mismatches(picture(srv))
        check(not bad, "after the resize %d pixels differ" % len(bad))
        srv.cmd("depth 16")
        copier.request(1)
        copier.update_covering(lambda r: any(e == 0x574D5669 for *_, e in r))
        check(copier.pf.bpp == 16, "WMVi announced %d bits per pixel" % copier.pf.bpp)
        copier.request(0)
        copier.update_covering(lambda r: covers(r, 800, 600))
        bad = copier.mismatches(picture(srv))
        check(not bad, "on the 16-bit display %d pixels differ, first %s" % (len(bad), bad[:3]))
        # The last partial column of 16 pixels is sent; beyond 2048 pixels the picture is clipped.
        for width, sent in ((1400, 1400), (2100, 2048)):
            srv.cmd("resize %d 40" % width)
            copier.request(1)
            copier.update_covering(lambda r: any(e == -223 for *_, e in r))
            copier.request(0)
            rects = copier.update_covering(lambda r: covers(r, sent, 40))
            check(max(x + w for x, y, w, h, e in rects if e == 0) == sent,
                  "a %d-pixel line went out up to %s" % (width, max(x + w for x, y, w, h, e in rects)))
            want = picture(srv)
            bad = [b for b in copier.mismatches(want) if b[0] < sent]
            check(not bad, "%d wide: %d pixels differ, first %s" % (width, len(bad), bad[:3]))
    finally:
        srv.stop()


def case_input():
    srv, path = server()
    try:
        c = Client(path).connect()
        c.set_encodings([-258, -259])
        rects = c.update() + c.update()
        check([r[4] for r in rects] == [-259, -258], "acceptances, from the end of the list: %s" % rects)
        c.press(ord("a"))
        check(srv.events(2) == ["key 1e", "key 9e"], "a")
        c.press(ord("A"))
        got = srv.events(4)
        check(got == ["key 3a", "key ba", "key 1e", "key 9e"], "A without Shift brings Caps Lock on: %s" % got)
        c.key(0xffe1, 1)
        c.press(ord("A"))
        c.key(0xffe1, 0)
        got = srv.events(6)
        check(got == ["key 2a", "key 3a", "key ba", "key 1e", "key 9e", "key aa"],
              "Shift+A brings Caps Lock off again: %s" % got)
        c.press(0xff52)
        check(srv.events(4) == ["key e0", "key 48", "key e0", "key c8"], "Up is extended")
        c.press(0xffb8)
        got = srv.events(4)
        check(got == ["key 45", "key c5", "key 48", "key c8"], "KP_8 turns Num Lock on first: %s" % got)
        # Extended key events without -k take the client's scancode.
        c.send(struct.pack(">BBHII", 255, 0, 1, ord("q"), 0x1e))
        check(srv.events(1) == ["key 1e"], "the extended key event's scancode")
        c.send(struct.pack(">BBHII", 255, 0, 0, 0, 0x1234))
        check(srv.events(2) == ["key e0", "key 12b4"], "an extended scancode beyond 255 is delivered untracked")
        c.pointer(0, 0, 0)
        c.pointer(1, 10, 5)
        check(srv.events(1) == ["mouse 10 5 0 1"], "relative pointer moves by the difference")
        c.pointer(0x10, 10, 5)
        check(srv.events(1) == ["mouse 0 0 1 0"], "the wheel")
        c.send(struct.pack(">BxxxI", 6, 5) + b"hello")
        c.send(struct.pack(">BxxxI", 6, 0))
        c.press(ord("b"))
        check(srv.events(2) == ["key 30", "key b0"], "cut text is consumed")
        c.close()
    finally:
        srv.stop()
    srv, path = server(extra=["--absolute"])
    try:
        c = Client(path).connect()
        c.set_encodings([-257])
        rects = c.update()
        check(rects == [(1, 0, 640, 480, -257)], "absolute pointer announced: %s" % rects)
        c.pointer(0, 639, 479)
        check(srv.events(1) == ["mouse 32767 32767 0 0"], "absolute scaling")
        c.close()
    finally:
        srv.stop()


def case_auth():
    srv, path = server(",password", ["--password", "secret123x"])
    try:
        c = Client(path)
        c.version()
        check(c.security("secret12") == [2] and (c.init() or True), "the first 8 characters authenticate")
        c = Client(path)
        c.version()
        try:
            c.security("secret13")
            check(False, "a wrong password was accepted")
        except Closed as e:
            check("Authentication failed" in str(e), "wrong password: %s" % e)
        c = Client(path)
        c.version(b"RFB 003.003\n")
        check(c.u32() == 2, "3.3 client gets type 2")
        c.vnc_auth("secret123")
        c.init()
        srv.cmd("password abcdef")
        c = Client(path)
        c.version()
        c.security("abcdef\0\0")
        srv.cmd("nopassword")
        c = Client(path)
        c.version()
        check(c.security() == [1], "clearing the password turns VNC authentication off")
    finally:
        srv.stop()
    srv, path = server(",password")
    try:
        c = Client(path)
        c.version()
        try:
            c.security("")
            check(False, "no password set, yet a client got in")
        except Closed:
            pass
    finally:
        srv.stop()


def case_tls(certs):
    tls = {}
    for opts, password, subtype in ((",tls", None, 257), (",tls,password", "pw", 258)):
        srv, path = server(opts, ["--password", password] if password else [], tcp=True)
        try:
            c = Client(path)
            c.version()
            check(c.security(password, tls={}) == [19], "%s offers VeNCrypt" % opts)
            check(c.subtype == subtype, "%s sub-type %d" % (opts, c.subtype))
            c.init()
            c.set_encodings([6])
            full(c)
            check(not c.mismatches(picture(srv)), "%s: the picture through TLS" % opts)
            info = json.loads(srv.info())
            check(info["auth"] == {257: "vencrypt+tls+none", 258: "vencrypt+tls+vnc"}[subtype], "info %s" % info)
            c3 = Client(path)
            c3.version(b"RFB 003.003\n")
            check(c3.u32() == 0 and c3.is_closed(), "a 3.3 client cannot do VeNCrypt")
            c4 = Client(path)
            c4.version()
            c4.recv(2)
            c4.send(b"\x13")
            c4.recv(2)
            c4.send(b"\x00\x01")
            check(c4.u8() == 1 and c4.is_closed(), "VeNCrypt 0.1 is refused")
        finally:
            srv.stop()

    x509 = ",tls,x509verify=%s,acl" % certs["dir"]
    good = {"ca": certs["ca"], "cert": certs["client"][0], "key": certs["client"][1]}
    srv, path = server(x509, ["--allow", "*CN=client1*", "--policy", "deny"], tcp=True)
    try:
        c = Client(path)
        c.version()
        c.security(None, tls=good)
        check(c.subtype == 260, "x509 sub-type %d" % c.subtype)
        c.init()
        info = json.loads(srv.info())
        names = [cl.get("x509_dname") for cl in info["clients"]]
        check(any(n and "CN=client1" in n for n in names), "the client's name in info: %s" % info)
        for creds, what in (({"ca": certs["ca"]}, "no client certificate"),
                            ({"ca": certs["ca"], "cert": certs["rogue"][0], "key": certs["rogue"][1]},
                             "a certificate of an unknown CA")):
            c = Client(path)
            c.version()
            try:
                c.security(None, tls=creds)
                c.init()
                check(False, "%s got in" % what)
            except (Closed, OSError):
                pass
    finally:
        srv.stop()
    srv, path = server(x509, ["--deny", "*CN=client1*", "--policy", "allow"])
    try:
        c = Client(path)
        c.version()
        try:
            c.security(None, tls=good)
            c.init()
            check(False, "a denied certificate name got in")
        except (Closed, OSError):
            pass
    finally:
        srv.stop()
    # A directory without the revocation list is accepted; one without the key is refused.
    check(not os.path.exists(os.path.join(certs["dir"], "ca-crl.pem")), "the test directory has no CRL")
    nokey = os.path.join(WORK, "nokey")
    os.makedirs(nokey)
    for f in ("ca-cert.pem", "server-cert.pem"):
        shutil.copy(os.path.join(certs["dir"], f), nokey)
    for opts, message in ((",tls,x509", "No certificate path provided"),
                          (",tls,x509=" + nokey, "Failed to find x509 certificates/keys in " + nokey)):
        try:
            srv, path = server(opts)
            srv.stop()
            check(False, "%s started" % opts)
        except AssertionError as e:
            check(message in str(e), "%s: %s" % (opts, e))


def case_hostile():
    srv, path = server(tcp=True)
    try:
        good = Client(path).connect()
        good.set_encodings([0])
        full(good)
        bad = Client(path).connect()
        bad.send(b"\0\0\0\0" + PixelFormat(24, 24, 0, 1, 255, 255, 255, 16, 8, 0).pack())
        check(bad.is_closed(), "24 bits per pixel closes the client")
        huge = Client(path).connect()
        huge.send(struct.pack(">BxxxI", 6, 0xffffffff) + b"x" * 200000)
        silent = Client(path).connect()
        silent.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        closed = False
        for i in range(400):
            try:
                silent.request(0)
                silent.pointer(0, i % 100, 0)
            except OSError:
                closed = True
                break
            time.sleep(0.02)
            if i % 50 == 49 and len(json.loads(srv.info())["clients"]) < 3:
                closed = True
                break
        check(closed, "a client that never reads is closed")
        srv.cmd("fill 0 0 64 64 abcdef")
        good.request(1)
        good.update_covering(lambda r: sum(w * h for x, y, w, h, e in r) >= 64 * 64)
        check(not good.mismatches(picture(srv)), "the other client goes on")
        check(not huge.is_closed(0.5), "huge cut text is read, not refused")
    finally:
        srv.stop()


def case_displays():
    n = free_display()
    srv = Server(BINARY, DATA, "127.0.0.1:%d" % n, [], WORK)
    try:
        check(srv.address == "127.0.0.1:%d" % (5900 + n), "listening on %s" % srv.address)
        c = Client(("127.0.0.1", 5900 + n)).connect()
        info = json.loads(srv.info())
        check(info["status"] == "enabled" and info["service"] == str(5900 + n) and "auth" not in info and
              len(info["clients"]) == 1 and info["clients"][0]["host"] == "127.0.0.1", "info %s" % info)
        check(not any("warning" in l for l in srv.stderr), "loopback without a password warns: %s" % srv.stderr)
        c.close()
        # With ",to=" a taken port makes the listener go up the range.
        other = Server(BINARY, DATA, "127.0.0.1:%d,to=%d" % (n, n + 3), [], WORK)
        try:
            port = int(other.address.rsplit(":", 1)[1])
            check(5900 + n < port <= 5903 + n, "with the port taken, ,to= listened on %d" % port)
            Client(("127.0.0.1", port)).connect().close()
        finally:
            other.stop()
    finally:
        srv.stop()
    n = free_display()
    srv = Server(BINARY, DATA, ":%d" % n, [], WORK)
    try:
        time.sleep(0.2)
        check(any("every client gets the keyboard" in l for l in srv.stderr), "no warning: %s" % srv.stderr)
    finally:
        srv.stop()
    srv = Server(BINARY, DATA, "none", [], WORK)
    try:
        check(json.loads(srv.info()) == {"status": "disabled"}, "none is disabled")
    finally:
        srv.stop()
    # A reverse connection to a listening viewer.
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    lpath = os.path.join(WORK, "viewer.sock")
    listener.bind(lpath)
    listener.listen(1)
    srv = Server(BINARY, DATA, "unix:%s,reverse" % lpath, [], WORK)
    try:
        conn, _ = listener.accept()
        c = Client.__new__(Client)
        c.sock, c.buf, c.pos, c.zlib, c.tiles, c.pseudo = conn, b"", 0, None, {}, []
        c.sock.settimeout(10)
        c.connect()
        check(c.width == 640, "the reverse connection works")
        check(srv.info() == "null", "with a reverse connection the status has no data")
    finally:
        srv.stop()


def main():
    global BINARY, DATA, WORK
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    BINARY, DATA = sys.argv[1:]
    WORK = tempfile.mkdtemp(prefix="orva-vnc-")
    if not shutil.which("certtool"):
        sys.exit("vnc-protocol: certtool is not installed (scripts/install-deps installs gnutls-bin)")
    certs = make_certs(WORK)
    for case in (case_handshake, case_encodings, case_copy_and_resize, case_input, case_auth,
                 lambda: case_tls(certs), case_hostile, case_displays):
        try:
            case()
        except Exception:
            errors.append("%s: %s" % (getattr(case, "__name__", "case"), traceback.format_exc()))
    return verdict("vnc-protocol", errors, WORK)


if __name__ == "__main__":
    sys.exit(main())
