"""Certificates for the TLS tests, made with gnutls-bin's certtool: a CA with a server and a client
certificate (the server's x509 directory), and a second CA that nobody trusts with its own client."""
import os
import random
import socket
import subprocess


def certtool(*args):
    subprocess.run(["certtool"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def template(path, lines):
    with open(path, "w") as f:
        f.write("\n".join(lines + ["expiration_days = 2", ""]))
    return path


def make_ca(d, name):
    key = os.path.join(d, name + "-key.pem")
    cert = os.path.join(d, name + "-cert.pem")
    certtool("--generate-privkey", "--key-type=ecdsa", "--outfile", key)
    certtool("--generate-self-signed", "--load-privkey", key, "--outfile", cert,
             "--template", template(os.path.join(d, name + ".info"), ['cn = "Orva Test %s"' % name, "ca",
                                                                      "cert_signing_key"]))
    return cert, key


def make_leaf(d, name, ca, lines):
    key = os.path.join(d, name + "-key.pem")
    cert = os.path.join(d, name + "-cert.pem")
    certtool("--generate-privkey", "--key-type=ecdsa", "--outfile", key)
    certtool("--generate-certificate", "--load-privkey", key, "--load-ca-certificate", ca[0],
             "--load-ca-privkey", ca[1], "--outfile", cert,
             "--template", template(os.path.join(d, name + ".info"), lines))
    return cert, key


def make_certs(work):
    """The directory for the server's x509 option and the client credentials."""
    d = os.path.join(work, "x509")
    os.makedirs(d)
    ca = make_ca(d, "ca")
    make_leaf(d, "server", ca, ['cn = "localhost"', 'dns_name = "localhost"', 'ip_address = "127.0.0.1"',
                                "tls_www_server", "signing_key", "encryption_key"])
    client = make_leaf(d, "client", ca, ['cn = "client1"', 'organization = "Orva"', "tls_www_client",
                                         "signing_key"])
    rogue_ca = make_ca(d, "rogue")
    rogue = make_leaf(d, "intruder", rogue_ca, ['cn = "client1"', 'organization = "Orva"', "tls_www_client",
                                                "signing_key"])
    return {"dir": d, "ca": ca[0], "client": client, "rogue": rogue}


def free_display():
    """A display number whose TCP port (5900 + N) is free on the loopback address now."""
    for _ in range(100):
        n = random.randint(100, 4000)
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", 5900 + n))
            return n
        except OSError:
            continue
        finally:
            s.close()
    raise AssertionError("no free port")
