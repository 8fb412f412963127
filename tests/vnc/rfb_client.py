"""A small RFB client for the VNC tests: the handshake with the security types the server offers
(none, VNC authentication with DES, VeNCrypt over TLS), ServerInit, the client messages, and the
decoding of FramebufferUpdate (raw, CopyRect, hextile, zlib and the pseudo-encodings) into a
picture kept as client pixel values."""
import array
import select
import socket
import ssl
import struct
import sys
import time
import zlib

from Cryptodome.Cipher import DES


class Closed(Exception):
    """The server closed the connection."""


def vnc_des_key(password):
    """The VNC key: the first 8 bytes, zero padded, each byte's bits reversed."""
    key = (password.encode() if isinstance(password, str) else password)[:8].ljust(8, b"\0")
    return bytes(int("{:08b}".format(b)[::-1], 2) for b in key)


def vnc_response(password, challenge):
    return DES.new(vnc_des_key(password), DES.MODE_ECB).encrypt(challenge)


class PixelFormat:
    def __init__(self, bpp, depth, big, true_colour, rmax, gmax, bmax, rshift, gshift, bshift):
        self.bpp, self.depth, self.big, self.true_colour = bpp, depth, big, true_colour
        self.max = (rmax, gmax, bmax)
        self.shift = (rshift, gshift, bshift)

    @classmethod
    def parse(cls, data):
        return cls(*struct.unpack(">BBBBHHHBBB3x", data))

    def pack(self):
        return struct.pack(">BBBBHHHBBB3x", self.bpp, self.depth, self.big, self.true_colour, *self.max, *self.shift)

    @property
    def size(self):
        return self.bpp // 8

    def values(self, data):
        """The pixel values of a run of pixels in this format."""
        if self.size == 1:
            return list(data)
        a = array.array("H" if self.size == 2 else "I")
        a.frombytes(data)
        if self.big != (sys.byteorder == "big"):
            a.byteswap()
        return a.tolist()

    def components(self, value):
        return tuple((value >> s) & m for s, m in zip(self.shift, self.max))

    def expected(self, rgb):
        """What a display pixel of 8-bit components rgb becomes in this format."""
        comps = ((rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff)
        return tuple(((c << m.bit_length()) >> 8) & m for c, m in zip(comps, self.max))


def read_ppm(path):
    data = open(path, "rb").read()
    parts = data.split(b"\n", 3)
    width, height = map(int, parts[1].split())
    body = parts[3]
    return width, height, [(body[3 * i] << 16) | (body[3 * i + 1] << 8) | body[3 * i + 2] for i in range(width * height)]


class Client:
    def __init__(self, address, timeout=10):
        if isinstance(address, str):
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        else:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(address)
        self.buf = b""
        self.pos = 0
        self.zlib = None
        self.tiles = {}
        self.pseudo = []
        self.fb = None

    # ---- bytes ----
    def send(self, data):
        self.sock.sendall(data)

    def recv(self, n):
        # The unread bytes are self.buf[self.pos:]; the buffer is cut only when refilled.
        while len(self.buf) - self.pos < n:
            try:
                chunk = self.sock.recv(1 << 20)
            except ssl.SSLError as e:
                raise Closed(str(e))
            except (ConnectionResetError, BrokenPipeError):
                raise Closed("reset")
            if not chunk:
                raise Closed("closed after %d of %d bytes" % (len(self.buf) - self.pos, n))
            self.buf = self.buf[self.pos:] + chunk
            self.pos = 0
        data = self.buf[self.pos:self.pos + n]
        self.pos += n
        return data

    def u8(self):
        return self.recv(1)[0]

    def u16(self):
        return struct.unpack(">H", self.recv(2))[0]

    def u32(self):
        return struct.unpack(">I", self.recv(4))[0]

    def s32(self):
        return struct.unpack(">i", self.recv(4))[0]

    def is_closed(self, wait=3):
        """True when the server ends the connection within wait seconds (data before is dropped)."""
        end = time.time() + wait
        while time.time() < end:
            r, _, _ = select.select([self.sock], [], [], 0.1)
            if r:
                try:
                    if not self.sock.recv(65536):
                        return True
                except (ConnectionResetError, ssl.SSLError, OSError):
                    return True
        return False

    def close(self):
        self.sock.close()

    # ---- handshake ----
    def version(self, version=b"RFB 003.008\n"):
        assert self.recv(12) == b"RFB 003.008\n"
        self.send(version)

    def security(self, password=None, tls=None, want=None):
        """The 3.7/3.8 security steps; returns the security types offered."""
        n = self.u8()
        if n == 0:
            raise Closed("no security types: %r" % self.recv(self.u32()))
        types = list(self.recv(n))
        choice = want if want is not None else types[0]
        self.send(bytes([choice]))
        if choice == 19:
            self.vencrypt(tls, password)
        elif choice == 2:
            self.vnc_auth(password)
        else:
            self.result()
        return types

    def result(self):
        status = self.u32()
        if status:
            reason = self.recv(self.u32())
            raise Closed("security result %d: %r" % (status, reason))

    def vnc_auth(self, password):
        challenge = self.recv(16)
        self.send(vnc_response(password, challenge))
        self.result()

    def vencrypt(self, tls, password, version=b"\x00\x02"):
        assert self.recv(2) == b"\x00\x02"
        self.send(version)
        if self.u8() != 0:
            raise Closed("VeNCrypt version refused")
        n = self.u8()
        subtypes = [self.u32() for _ in range(n)]
        self.subtype = subtypes[0] if tls.get("subtype") is None else tls["subtype"]
        self.send(struct.pack(">I", self.subtype))
        if self.u8() != 1:
            raise Closed("VeNCrypt sub-type refused")
        self.start_tls(tls)
        if self.subtype in (258, 261):
            self.vnc_auth(password)
        else:
            self.result()

    def start_tls(self, tls):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        if tls.get("ca"):
            ctx.load_verify_locations(tls["ca"])
            ctx.verify_mode = ssl.CERT_REQUIRED
        else:
            ctx.verify_mode = ssl.CERT_NONE
            ctx.set_ciphers("aNULL:@SECLEVEL=0")
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        if tls.get("cert"):
            ctx.load_cert_chain(tls["cert"], tls["key"])
        assert self.pos == len(self.buf)
        self.sock = ctx.wrap_socket(self.sock, server_side=False)

    def init(self, shared=1):
        self.send(bytes([shared]))
        self.width, self.height = self.u16(), self.u16()
        self.pf = self.server_pf = PixelFormat.parse(self.recv(16))
        self.name = self.recv(self.u32())
        self.fb = [0] * (self.width * self.height)

    def connect(self, password=None, tls=None):
        self.version()
        self.security(password, tls)
        self.init()
        return self

    # ---- client messages ----
    def set_pixel_format(self, pf):
        self.pf = pf
        self.send(b"\0\0\0\0" + pf.pack())

    def set_encodings(self, encodings):
        self.send(struct.pack(">BBH", 2, 0, len(encodings)) + b"".join(struct.pack(">i", e) for e in encodings))
        if 6 in encodings:
            self.zlib = None

    def request(self, incremental=0, x=0, y=0, w=None, h=None):
        # An empty cut text after the request: input brings the server's refresh back to its
        # fast pace, as a viewer's pointer movements do, and has no other effect.
        self.send(struct.pack(">BBHHHH", 3, incremental, x, y, w or self.width, h or self.height) +
                  struct.pack(">BxxxI", 6, 0))

    def key(self, keysym, down):
        self.send(struct.pack(">BBHI", 4, down, 0, keysym))

    def press(self, keysym):
        self.key(keysym, 1)
        self.key(keysym, 0)

    def pointer(self, mask, x, y):
        self.send(struct.pack(">BBHH", 5, mask, x, y))

    # ---- updates ----
    def update(self):
        """Reads one server message that must be a FramebufferUpdate; returns its rectangles as
        (x, y, w, h, encoding)."""
        kind = self.u8()
        if kind != 0:
            raise AssertionError("server message %d, not an update" % kind)
        self.u8()
        rects = []
        for _ in range(self.u16()):
            x, y, w, h = struct.unpack(">HHHH", self.recv(8))
            enc = self.s32()
            rects.append((x, y, w, h, enc))
            self.decode(x, y, w, h, enc)
        return rects

    def update_covering(self, check, limit=50):
        """Reads updates until check(rects so far) holds; returns all rectangles read."""
        seen = []
        for _ in range(limit):
            seen += self.update()
            if check(seen):
                return seen
            self.request(1)
        raise AssertionError("updates never satisfied the check: %s" % seen[:10])

    def pixels(self, n):
        return self.pf.values(self.recv(n * self.pf.size))

    def put_rows(self, x, y, w, h, values):
        for j in range(h):
            base = (y + j) * self.width + x
            self.fb[base:base + w] = values[j * w:(j + 1) * w]

    def decode(self, x, y, w, h, enc):
        if enc == 0:
            self.put_rows(x, y, w, h, self.pixels(w * h))
        elif enc == 1:
            sx, sy = self.u16(), self.u16()
            rows = [self.fb[(sy + j) * self.width + sx:(sy + j) * self.width + sx + w] for j in range(h)]
            for j in range(h):
                base = (y + j) * self.width + x
                self.fb[base:base + w] = rows[j]
        elif enc == 5:
            self.hextile(x, y, w, h)
        elif enc == 6:
            length = self.u32()
            if self.zlib is None:
                self.zlib = zlib.decompressobj()
            raw = self.zlib.decompress(self.recv(length))
            size = self.pf.size
            if len(raw) != w * h * size:
                raise AssertionError("zlib rectangle gave %d bytes for %dx%d" % (len(raw), w, h))
            self.put_rows(x, y, w, h, self.pf.values(raw))
        elif enc == -223:
            self.width, self.height = w, h
            self.fb = [0] * (w * h)
            self.pseudo.append((enc, x, y, w, h))
        elif enc == 0x574D5669:
            self.pf = PixelFormat.parse(self.recv(16))
            self.pseudo.append((enc, x, y, w, h))
        elif enc in (-257, -258, -259):
            self.pseudo.append((enc, x, y, w, h))
        else:
            raise AssertionError("unknown encoding %d" % enc)

    def hextile(self, x, y, w, h):
        bg = fg = None
        size = self.pf.size
        for ty in range(y, y + h, 16):
            for tx in range(x, x + w, 16):
                tw, th = min(16, x + w - tx), min(16, y + h - ty)
                flags = self.u8()
                kind = "raw" if flags & 1 else {0: "same", 2: "solid", 6: "solid", 4: "solid"}.get(flags & 0x1e, None)
                if flags & 1:
                    self.put_rows(tx, ty, tw, th, self.pixels(tw * th))
                    self.tiles["raw"] = self.tiles.get("raw", 0) + 1
                    continue
                if flags & 2:
                    bg = self.pixels(1)[0]
                if flags & 4:
                    fg = self.pixels(1)[0]
                tile = [bg] * (tw * th)
                if flags & 8:
                    n = self.u8()
                    coloured = flags & 0x10
                    kind = "coloured" if coloured else "two-colour"
                    step = (size if coloured else 0) + 2
                    data = self.recv(n * step)
                    order = "big" if self.pf.big else "little"
                    for k in range(0, n * step, step):
                        colour = int.from_bytes(data[k:k + size], order) if coloured else fg
                        xy, wh = data[k + step - 2], data[k + step - 1]
                        sx, sy, sw, sh = xy >> 4, xy & 15, (wh >> 4) + 1, (wh & 15) + 1
                        for j in range(sy, sy + sh):
                            tile[j * tw + sx:j * tw + sx + sw] = [colour] * sw
                self.tiles[kind] = self.tiles.get(kind, 0) + 1
                self.put_rows(tx, ty, tw, th, tile)

    # ---- comparison ----
    def mismatches(self, expected):
        """Pixels whose components differ from the display picture expected (0xRRGGBB values)."""
        # Each display component's value in this format, from a table; pixels compared packed.
        (rs, gs, bs), (rm, gm, bm) = self.pf.shift, self.pf.max
        tr, tg, tb = ([((c << m.bit_length()) >> 8) & m for c in range(256)] for m in (rm, gm, bm))
        mask = (rm << rs) | (gm << gs) | (bm << bs)
        bad = []
        for i, (got, want) in enumerate(zip(self.fb, expected)):
            w = (tr[want >> 16 & 0xff] << rs) | (tg[want >> 8 & 0xff] << gs) | (tb[want & 0xff] << bs)
            if got & mask != w:
                bad.append((i % self.width, i // self.width, self.pf.components(got), self.pf.expected(want)))
        return bad
