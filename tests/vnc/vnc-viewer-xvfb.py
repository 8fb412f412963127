#!/usr/bin/env python3
"""tigervnc's viewer on a private Xvfb server against the VNC test server: with VncAuth (a
vncpasswd file), TLSVnc and X509Vnc (certificates made with certtool) its window must show the
test server's picture; a wrong password and a server certificate from an unknown CA must keep
the picture from ever showing: the refused viewer ends, or asks about the certificate, and
its window never appears.
Usage: vnc-viewer-xvfb.py VNC-TEST-SERVER DATA-DIR"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "frontends"))
from Cryptodome.Cipher import DES  # noqa: E402
from frontend_run import screenshot, start_xvfb, verdict, wait_for  # noqa: E402
from rfb_client import read_ppm, vnc_des_key  # noqa: E402
from vnc_certs import free_display, make_certs  # noqa: E402
from vnc_server import Server  # noqa: E402

# The fixed key with which a vncpasswd file hides the password.
PASSWD_FILE_KEY = bytes([23, 82, 107, 6, 35, 78, 88, 7])


def passwd_file(work, password):
    path = os.path.join(work, "passwd-" + password)
    with open(path, "wb") as f:
        f.write(DES.new(vnc_des_key(PASSWD_FILE_KEY), DES.MODE_ECB).encrypt(password.encode()[:8].ljust(8, b"\0")))
    return path


def window_named(env, name):
    r = subprocess.run(["xdotool", "search", "--name", name], env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
    ids = r.stdout.split()
    return ids[0].decode() if ids else None


def viewer_window(env):
    return window_named(env, "ORVA")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    binary, data = sys.argv[1:]
    for tool in ("Xvfb", "xdotool", "xwd", "vncviewer", "certtool"):
        if not shutil.which(tool):
            sys.exit("vnc-viewer-xvfb: %s is not installed (scripts/install-deps installs it)" % tool)
    work = tempfile.mkdtemp(prefix="orva-vnc-viewer-")
    xvfb, display = start_xvfb(work)
    env = dict(os.environ, DISPLAY=display, HOME=work)
    errors = []
    certs = make_certs(work)
    good = passwd_file(work, "sesame")
    wrong = passwd_file(work, "nothing")

    def attempt(name, options, security, passwd, viewer_args, should_show, refusal=None):
        n = free_display()
        srv = Server(binary, data, "127.0.0.1:%d,password%s" % (n, options), ["--password", "sesame"], work)
        log = open(os.path.join(work, "viewer-%s.log" % name), "w")
        viewer = subprocess.Popen(["vncviewer", "-SecurityTypes", security, "-passwd", passwd,
                                   "-AlertOnFatalError=0", "-ReconnectOnError=0", "-AutoSelect=0",
                                   "-FullColor", "-PreferredEncoding", "Hextile", "-DotWhenNoCursor=0"]
                                  + viewer_args + ["localhost::%d" % (5900 + n)],
                                  env=env, stdout=log, stderr=subprocess.STDOUT)
        try:
            want = read_ppm(srv.dump())[2]
            if should_show:
                try:
                    window = wait_for("the viewer's window", lambda: viewer_window(env), 20)
                    # The picture arrives after the window maps: compare until it matches.
                    def matches():
                        shot = screenshot(env, window)
                        if len(shot) < 480 or len(shot[0]) < 640:
                            return False
                        bad = sum(1 for y in range(0, 480, 3) for x in range(0, 640, 3)
                                  if shot[y][x] != want[y * 640 + x])
                        return bad == 0
                    wait_for("the picture in the window", matches, 20)
                except AssertionError as e:
                    errors.append("%s: %s (see %s)" % (name, e, log.name))
            else:
                # Refused, the viewer either ends (it neither reconnects nor waits on an alert)
                # or asks its user about the certificate, in the window named by refusal; its
                # own window must not show before that.
                shown = []
                def refused():
                    if viewer_window(env):
                        shown.append(True)
                    return shown or viewer.poll() is not None or (refusal and window_named(env, refusal))
                try:
                    wait_for("the viewer's refusal", refused, 20)
                except AssertionError as e:
                    errors.append("%s: %s (see %s)" % (name, e, log.name))
                if shown or viewer_window(env):
                    errors.append("%s: the viewer's window showed" % name)
        finally:
            viewer.kill()
            viewer.wait()
            srv.stop()
            log.close()

    try:
        attempt("vncauth", "", "VncAuth", good, [], True)
        attempt("wrong-password", "", "VncAuth", wrong, [], False)
        text = open(os.path.join(work, "viewer-wrong-password.log")).read()
        if "Authentication failed" not in text:
            errors.append("the wrong password was not refused with the reason: %r" % text[-500:])
        attempt("tlsvnc", ",tls", "TLSVnc", good, [], True)
        attempt("x509vnc", ",tls,x509=" + certs["dir"], "X509Vnc", good, ["-X509CA", certs["ca"]], True)
        rogue_ca = os.path.join(certs["dir"], "rogue-cert.pem")
        attempt("unknown-ca", ",tls,x509=" + certs["dir"], "X509Vnc", good, ["-X509CA", rogue_ca], False,
                "Unknown certificate issuer")
    except AssertionError as e:
        errors.append(str(e))
    finally:
        xvfb.terminate()
        xvfb.wait()
    return verdict("vnc-viewer-xvfb", errors, work)


if __name__ == "__main__":
    sys.exit(main())
