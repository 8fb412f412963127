#!/usr/bin/env python3
"""The Cirrus display scene: one list of steps that both becomes the guest program's script
(tests/guest/cirrus-scene.S includes what --emit writes) and, run through the small adapter
model here, gives the picture the screen dump must show.

  cirrus_scene.py --emit BPP BUS   writes the script as assembler data (BUS is pci or isa)

The program sets a 160x96 Cirrus mode at BPP (8, 15, 16, 24 or 32) bits per pixel through the registers, fills video
memory with the pattern, runs blits of every raster operation and kind (copies both ways,
transparent, pattern fill, colour expansion opaque and transparent from video memory and from
system memory through each window, pattern expansion, solid fill, one programmed through the
register window), blits that reach outside video memory (which must change nothing), and at 8
and 24 bits per pixel shows a hardware cursor.
"""
import sys

W, H = 160, 96
LFB, BLT_WINDOW, MMIO = 0xD0000000, 0xD1000000, 0xD2000000
OFF = 0x10000  # off-screen sources: patterns and bitmaps


def pattern(n):
    return ((n * 7) ^ (n >> 5) ^ (n >> 11)) & 0xFF


def x6to8(v):
    return ((v & 0x3F) << 2) | (v & 1) | ((v & 1) << 1)


FILL = OFF + 0x4000  # bytes filled with the pattern from offset 0


class Script:
    """Steps: ('out', port, v), ('in', port), ('mem', addr, v), ('fill',), ('dac',)."""

    def __init__(self, bpp, bus):
        self.bpp, self.bus, self.b = bpp, bus, (bpp + 7) // 8
        self.p = W * self.b
        self.mem_size = 0x400000 if bus == "pci" else 0x200000
        self.steps = []

    def out(self, port, v):
        self.steps.append(("out", port, v & 0xFF))

    def sr(self, i, v):
        self.out(0x3C4, i), self.out(0x3C5, v)

    def gr(self, i, v):
        self.out(0x3CE, i), self.out(0x3CF, v)

    def cr(self, i, v):
        self.out(0x3D4, i), self.out(0x3D5, v)

    def vram_write(self, offset, data):
        """Bytes into video memory: the linear aperture on PCI, the 16 KB-granular bank on ISA."""
        if self.bus == "pci":
            for i, v in enumerate(data):
                self.steps.append(("mem", LFB + offset + i, v))
            return
        bank = None
        for i, v in enumerate(data):
            a = offset + i
            if a >> 14 != bank:
                bank = a >> 14
                self.gr(0x09, bank)
            self.steps.append(("mem", 0xA0000 + (a & 0x3FFF), v))

    def addr(self, x, y):
        return y * self.p + x * self.b

    def blit(self, width, height, dst, dst_pitch, src, src_pitch, mode, rop, ext=0, gr2f=0, fg=0, bg=0, key=0,
             data=None, window=None, mmio=False):
        """width in pixels; mode without the pixel width; data: bytes fed through window."""
        mode |= (self.b - 1) << 4
        regs = [(0x20, width * self.b - 1), (0x21, (width * self.b - 1) >> 8), (0x22, height - 1),
                (0x23, (height - 1) >> 8), (0x24, dst_pitch), (0x25, dst_pitch >> 8), (0x26, src_pitch),
                (0x27, src_pitch >> 8), (0x28, dst), (0x29, dst >> 8), (0x2A, dst >> 16), (0x2C, src),
                (0x2D, src >> 8), (0x2E, src >> 16), (0x2F, gr2f), (0x30, mode), (0x32, rop), (0x33, ext),
                (0x34, key), (0x35, key >> 8), (0x00, bg), (0x10, bg >> 8), (0x12, bg >> 16), (0x14, bg >> 24),
                (0x01, fg), (0x11, fg >> 8), (0x13, fg >> 16), (0x15, fg >> 24)]
        if mmio:
            offsets = {0x00: 0x00, 0x10: 0x01, 0x12: 0x02, 0x14: 0x03, 0x01: 0x04, 0x11: 0x05, 0x13: 0x06,
                       0x15: 0x07, 0x2F: 0x17, 0x30: 0x18, 0x32: 0x1A, 0x33: 0x1B, 0x34: 0x1C, 0x35: 0x1D}
            base = MMIO + 0x100 if self.bus == "pci" else 0xB8000
            for i, v in regs:
                o = offsets.get(i, i - 0x20 + 0x08 if 0x20 <= i <= 0x2E else None)
                if i in (0x2C, 0x2D, 0x2E):
                    o = i - 0x2C + 0x14
                self.steps.append(("mem", base + o, v & 0xFF))
            self.steps.append(("mem", base + 0x40, 0x02))
        else:
            for i, v in regs:
                self.gr(i, v)
            self.gr(0x31, 0x02)
        for v in data or []:
            at = {"vga": 0xA0000, "linear": LFB, "bltwin": BLT_WINDOW}[window]
            self.steps.append(("mem", at, v))

    def build(self):
        b, p = self.b, self.p
        self.out(0x3C2, 0x01)
        self.sr(0x06, 0x12)
        self.sr(0x07, 0x01 | {1: 0, 2: 1, 3: 2, 4: 4}[b] << 1)
        self.steps.append(("in", 0x3C8))
        for _ in range(4):
            self.steps.append(("in", 0x3C6))
        self.out(0x3C6, 0xC1 if self.bpp == 16 else 0xC0 if self.bpp == 15 else 0)
        self.sr(0x01, 0x01), self.sr(0x02, 0x0F), self.sr(0x04, 0x0E)
        self.cr(0x11, 0x00)
        self.cr(0x01, W // 8 - 1)
        self.cr(0x12, (H - 1) & 0xFF)
        self.cr(0x07, ((H - 1) >> 7 & 2) | ((H - 1) >> 3 & 0x40) | 0x10)
        self.cr(0x09, 0x40), self.cr(0x18, 0xFF), self.cr(0x17, 0xE3)
        self.cr(0x13, (p // 8) & 0xFF)
        self.cr(0x1B, ((p // 8) >> 4) & 0x10)
        self.cr(0x0C, 0), self.cr(0x0D, 0)
        self.gr(0x05, 0x40), self.gr(0x06, 0x05)
        if self.bus == "isa":
            self.gr(0x0B, 0x20)  # one bank of 16 KB granularity
        self.steps.append(("in", 0x3DA))
        self.out(0x3C0, 0x20)
        if b == 1:
            self.steps.append(("dac",))
        self.steps.append(("fill",))

        rops = [0x00, 0x05, 0x06, 0x09, 0x0B, 0x0D, 0x0E, 0x50, 0x59, 0x6D, 0x90, 0x95, 0xAD, 0xD0, 0xD6, 0xDA, 0x01]
        # every raster operation, forward video-to-video copies of 8x6 pixels
        for i, rop in enumerate(rops):
            self.blit(8, 6, self.addr(8 * i + 4, 10), p, self.addr(8 * i, 0), p, 0x00, rop)
        # a backward copy (addresses of the last byte), a transparent copy
        self.blit(16, 8, self.addr(20, 27) + 16 * b - 1, p, self.addr(0, 37) + 16 * b - 1, p, 0x01, 0x0D)
        if b <= 2:
            key = pattern(self.addr(40, 60)) | pattern(self.addr(40, 60) + 1) << 8
            self.blit(16, 6, self.addr(140, 60), p, self.addr(40, 60), p, 0x08, 0x0D, key=key if b == 2 else key & 0xFF)
        # a pattern fill, opaque and transparent expansions from video memory
        self.blit(32, 8, self.addr(40, 20), p, OFF + 3, 0, 0x40, 0x0D, gr2f=2)
        self.blit(32, 6, self.addr(80, 20), p, OFF + 0x800, 0, 0x80, 0x0D, gr2f=1, fg=0x11223344, bg=0x55667788)
        self.blit(32, 6, self.addr(112, 20), p, OFF + 0x900, 0, 0x88, 0x59, ext=0x02, gr2f=3, fg=0x1F1F1F1F,
                  bg=0xA5C3E7F1)
        # pattern expansions, opaque and transparent, and solid fills
        self.blit(32, 8, self.addr(0, 40), p, OFF + 0xA05, 0, 0xC0, 0x0D, fg=0x0F0F0F0F, bg=0xF0F0F0F0)
        self.blit(32, 8, self.addr(32, 40), p, OFF + 0xA10, 0, 0xC8, 0x6D, fg=0x81818181)
        self.blit(16, 10, self.addr(64, 40), p, 0, 0, 0xC0, 0x0D, ext=0x04, fg=0x3C5A7E99)
        self.blit(10, 10, self.addr(64, 52), p, 0, 0, 0xC0, 0x0B, ext=0x04)
        # system-to-video: expansions through each window, a copy through the blit window
        bits = [pattern(0x777 + i) for i in range(24)]
        windows = ["vga"] + (["linear", "bltwin"] if self.bus == "pci" else [])
        for i, window in enumerate(windows):
            self.blit(32, 6, self.addr(80, 40 + 8 * i), p, 0, 0, 0x84, 0x0D, fg=0xC0FFEE11, bg=0x12345678,
                      data=bits, window=window)
        self.blit(32, 6, self.addr(112, 40), p, 0, 0, 0x8C, 0x0D, fg=0x77777777, data=bits, window=windows[-1])
        row = (8 * b + 3) & ~3
        self.blit(8, 4, self.addr(112, 50), p, 0, 0, 0x04, 0x0D, data=[pattern(0x999 + i) for i in range(row * 4)],
                  window=windows[-1])
        # a solid fill programmed through the register window (BAR 1, or 0xb8000 on ISA)
        if self.bus == "isa":
            self.sr(0x17, self.isa_sr17 | 0x04)
        self.blit(16, 10, self.addr(0, 60), p, 0, 0, 0xC0, 0x0D, ext=0x04, fg=0x6B6B6B6B, mmio=True)
        if self.bus == "isa":
            self.sr(0x17, self.isa_sr17)
        # hostile blits: rows past the end, a source past the end, a backward rectangle below its
        # start, a pattern past the end, an over-long transfer; none may change anything
        end = self.mem_size
        self.blit(16, 0x2000, self.addr(20, 70), 0x1000, 0, 0, 0xC0, 0x00, ext=0x04)
        self.blit(16, 64, self.addr(40, 70), p, end - 0x100, 0x100, 0x00, 0x00)
        self.blit(16, 10, self.addr(60, 2) + 16 * b - 1, p, self.addr(60, 80), p, 0x01, 0x00)
        self.blit(16, 4, self.addr(80, 70), p, end - 4, 0, 0x40, 0x00)
        self.blit(16, 0x800, self.addr(100, 70), 0xFFFF, 0, 0, 0x80, 0x00, bg=0, fg=0)
        if self.bus == "pci":
            self.blit(8, 1, self.addr(120, 70), p, 0, 0, 0x84, 0x0D, data=[0xFF] * 33, window="bltwin")
        # the hardware cursor at 8 and 24 bits (their surfaces are drawn, not shared)
        if b in (1, 3):
            wide = b == 3
            self.sr(0x12, 0x02)
            self.out(0x3C8, 0x00), self.out(0x3C9, 0x3F), self.out(0x3C9, 0x00), self.out(0x3C9, 0x10)
            self.out(0x3C8, 0x0F), self.out(0x3C9, 0x05), self.out(0x3C9, 0x3E), self.out(0x3C9, 0x21)
            self.sr(0x13, 0x04 if wide else 0x02)
            base = self.mem_size - 16384 + (0x04 if wide else 0x02) * 256
            self.vram_write(base, [pattern(0x4321 + i) for i in range(1024 if wide else 256)])
            x, y = 130, 50
            self.out(0x3C4, 0x10 | (x & 7) << 5), self.out(0x3C5, x >> 3)
            self.out(0x3C4, 0x11 | (y & 7) << 5), self.out(0x3C5, y >> 3)
            self.sr(0x12, 0x05 if wide else 0x01)
        return self

    isa_sr17 = 0x38


# ---- the adapter model ----

def rop_byte(code, d, s):
    f = {0x00: lambda: 0, 0x05: lambda: s & d, 0x09: lambda: s & ~d, 0x0B: lambda: ~d, 0x0D: lambda: s,
         0x0E: lambda: 0xFF, 0x50: lambda: ~s & d, 0x59: lambda: s ^ d, 0x6D: lambda: s | d,
         0x90: lambda: ~s | ~d, 0x95: lambda: ~(s ^ d), 0xAD: lambda: s | ~d, 0xD0: lambda: ~s,
         0xD6: lambda: ~s | d, 0xDA: lambda: ~(s | d)}.get(code)
    return d if f is None else f() & 0xFF


class Model:
    def __init__(self, sc):
        self.sc = sc
        self.size = sc.mem_size
        self.vram = bytearray(b"\xff" * (self.size + 16))
        self.gr = [0] * 256
        self.sr = [0] * 256
        self.shadow = [0, 0]
        self.sr_index = self.gr_index = 0
        self.hidden = [0] * 48
        self.dac_index = self.dac_sub = 0
        self.transfer = None
        self.cursor_x = self.cursor_y = 0

    def colour(self, byte0, first):
        c = byte0
        for i in range(1, self.sc.b):
            c |= self.gr[first + 2 * (i - 1)] << (8 * i)
        return c

    def gr_write(self, i, v):
        if i in (0, 1):
            self.shadow[i] = v
        old = self.gr[i]
        self.gr[i] = v
        if i == 0x31 and not old & 2 and v & 2:
            self.blit()
            self.gr[0x31] &= 0xEC  # idle again at once (a transfer keeps no status bits here)

    def fits(self, start, pitch, height, lo, hi):
        if hi <= lo:
            return True
        last = start + (height - 1) * pitch
        return min(start, last) + lo >= 0 and max(start, last) + hi <= self.size

    def blit(self):
        g, b = self.gr, self.sc.b
        width = (g[0x20] | g[0x21] << 8) + 1
        height = (g[0x22] | g[0x23] << 8) + 1
        dp, sp = g[0x24] | g[0x25] << 8, g[0x26] | g[0x27] << 8
        dst = (g[0x28] | g[0x29] << 8 | (g[0x2A] & 0x3F) << 16) & (self.size - 1)
        src = (g[0x2C] | g[0x2D] << 8 | (g[0x2E] & 0x3F) << 16) & (self.size - 1)
        mode, rop, ext, skip = g[0x30] & ~0x30, g[0x32], g[0x33], g[0x2F]
        fg, bg = self.colour(self.shadow[1], 0x11), self.colour(self.shadow[0], 0x10)
        invert = bool(ext & 2)

        def put(at, col):
            for i in range(b):
                self.vram[at + i] = rop_byte(rop, self.vram[at + i], (col >> (8 * i)) & 0xFF)

        if ext & 4 and mode & 0xCA == 0xC0:
            extent = -(-width // b) * b
            if self.fits(dst, dp, height, 0, extent):
                for y in range(height):
                    for x in range(0, width, b):
                        put(dst + y * dp + x, fg)
            return
        if mode & 0xC0:
            transparent = bool(mode & 8)
            if mode & 0x40 and not mode & 0x80:
                dskip, sskip = ((skip & 0x1F) if b == 3 else (skip & 7) * b), 0
            elif b == 3 and transparent:
                dskip = skip & 0x1F
                sskip = dskip // 3
            else:
                sskip = skip & 7
                dskip = sskip * b
            npix = -(-(width - dskip) // b) if width > dskip else 0
            if not self.fits(dst, dp, height, 0, dskip + npix * b):
                return
            if mode & 4:
                row = 8 if mode & 0x40 and mode & 0x80 else 64 * b if mode & 0x40 else (width // b + 7) >> 3
                left = row if mode & 0x40 else row * height
                self.transfer = dict(buf=bytearray(), row=row, left=left, dst=dst, dp=dp, height=height,
                                     run=lambda data, d, h: run(data, d, h))
            source = self.vram[src & ~7:] if mode & 0x40 else self.vram[src:]

            def run(data, d, h):
                for y in range(h):
                    if mode & 0x80:
                        for k in range(npix):
                            if mode & 0x40:
                                byte = data[((g[0x2C] & 7) + y) & 7]
                                q = (7 - sskip - k) & 7
                            else:
                                rowbytes = max(1, (min(sskip, 8) + npix + 7) // 8)
                                bit = min(sskip, 8) + k
                                byte = data[y * rowbytes + bit // 8]
                                q = 7 - bit % 8
                            on = (byte >> q) & 1
                            at = d + y * dp + dskip + k * b
                            if not transparent:
                                put(at, fg if on else bg)
                            elif on != invert:
                                put(at, bg if invert else fg)
                    else:
                        ppitch = 8 if b == 1 else 16 if b == 2 else 32
                        prow = data[(((g[0x2C] & 7) + y) & 7) * ppitch:]
                        for k in range(npix):
                            x = dskip + k * b
                            if b == 3:
                                c = (dskip // 3 + k) & 7
                                col = prow[3 * c] | prow[3 * c + 1] << 8 | prow[3 * c + 2] << 16
                            else:
                                o = x & (8 * b - 1)
                                col = int.from_bytes(prow[o:o + b], "little")
                            put(d + y * dp + x, col)

            if mode & 4:
                return
            need = 8 if mode & 0x80 else 8 * (8 if b == 1 else 16 if b == 2 else 32)
            if not mode & 0x40:
                need = max(1, (min(sskip, 8) + npix + 7) // 8) * height
            base = (src & ~7) if mode & 0x40 else src
            if base + need > self.size:
                return
            run(source, dst, height)
            return
        # plain copies
        back = bool(mode & 1)
        transparent = bool(mode & 8)
        step = 2 if transparent and b == 2 else 1
        wbytes = (width + 1) & ~1 if step == 2 else width
        lo, hi = (1 - wbytes, 1) if back else (0, wbytes)
        sign = -1 if back else 1
        if back and mode & 4:
            return
        if not self.fits(dst, sign * dp, height, lo, hi):
            return

        def copy(data, s0, spitch, d, h):
            if not back and h > 1 and (dp < width or spitch < width):
                return
            for y in range(h):
                for x in range(0, width, step):
                    idx = [x, x + 1][:step] if not back else [-(x + step - 1) + i for i in range(step)]
                    res = [rop_byte(rop, self.vram[d + sign * y * dp + i], data[s0 + sign * y * spitch + i])
                           for i in idx]
                    keyed = transparent and res[0] == g[0x34] and (step == 1 or res[1] == g[0x35])
                    if not keyed:
                        for i, r in zip(idx, res):
                            self.vram[d + sign * y * dp + i] = r

        if mode & 4:
            row = (width + 3) & ~3
            self.transfer = dict(buf=bytearray(), row=row, left=row * height, dst=dst, dp=dp, height=height,
                                 run=lambda data, d, h: copy(data, 0, 0, d, h))
            return
        if not self.fits(src, sign * sp, height, lo, hi):
            return
        copy(bytes(self.vram), src, sp, dst, height)

    def transfer_byte(self, v):
        t = self.transfer
        t["buf"].append(v)
        if len(t["buf"]) < t["row"]:
            return
        if self.gr[0x30] & 0x40:
            t["run"](bytes(t["buf"]) + bytes(256), t["dst"], t["height"])
            self.transfer = None
            return
        t["run"](bytes(t["buf"]) + bytes(8), t["dst"], 1)
        t["dst"] += t["dp"]
        t["left"] -= t["row"]
        t["buf"] = bytearray()
        if t["left"] <= 0:
            self.transfer = None

    def out(self, port, v):
        if port == 0x3C4:
            self.sr_index = v
        elif port == 0x3C5:
            self.sr[self.sr_index & 0x1F if self.sr_index & 0x1F in (0x10, 0x11) else self.sr_index] = v
            if self.sr_index & 0x1F == 0x10:
                self.cursor_x = v << 3 | self.sr_index >> 5
            if self.sr_index & 0x1F == 0x11:
                self.cursor_y = v << 3 | self.sr_index >> 5
        elif port == 0x3CE:
            self.gr_index = v
        elif port == 0x3CF:
            self.gr_write(self.gr_index, v)
        elif port == 0x3C8:
            self.dac_index, self.dac_sub = v, 0
        elif port == 0x3C9 and self.sr[0x12] & 2:
            self.hidden[(self.dac_index & 15) * 3 + self.dac_sub] = v
            self.dac_sub += 1
            if self.dac_sub == 3:
                self.dac_sub, self.dac_index = 0, self.dac_index + 1

    def mem(self, addr, v):
        if MMIO <= addr < MMIO + 0x1000 or (0xB8000 <= addr < 0xB8100 and self.sc.bus == "isa"):
            o = addr - (MMIO + 0x100 if addr >= MMIO else 0xB8000)
            table = {0x00: 0x00, 0x01: 0x10, 0x02: 0x12, 0x03: 0x14, 0x04: 0x01, 0x05: 0x11, 0x06: 0x13, 0x07: 0x15,
                     0x17: 0x2F, 0x18: 0x30, 0x1A: 0x32, 0x1B: 0x33, 0x1C: 0x34, 0x1D: 0x35, 0x40: 0x31}
            for k in range(0x08, 0x13):
                table[k] = 0x20 + k - 0x08
            for k in range(0x14, 0x17):
                table[k] = 0x2C + k - 0x14
            self.gr_write(table[o], v)
        elif self.transfer and (addr >= LFB or addr < 0xB0000):
            self.transfer_byte(v)
        elif addr >= BLT_WINDOW:
            pass
        elif addr >= LFB:
            self.vram[(addr - LFB) & (self.size - 1)] = v
        else:
            self.vram[(self.gr[0x09] << 14) + (addr - 0xA0000)] = v

    def run(self):
        for step in self.sc.steps:
            if step[0] == "out":
                self.out(step[1], step[2])
            elif step[0] == "mem":
                self.mem(step[1], step[2])
            elif step[0] == "fill":
                for n in range(FILL):
                    self.vram[n] = pattern(n)
        return self

    def image(self, image_class, dac):
        sc, b, p = self.sc, self.sc.b, self.sc.p
        img = image_class(W, H)
        rows = []
        for y in range(H):
            row = []
            for x in range(W):
                o = y * p + x * b
                v = self.vram[o:o + b]
                if b == 1:
                    rgb = dac(v[0])
                elif sc.bpp == 15:
                    w = v[0] | v[1] << 8
                    rgb = ((w >> 7) & 0xF8, (w >> 2) & 0xF8, (w << 3) & 0xF8)
                elif b == 2:
                    w = v[0] | v[1] << 8
                    rgb = ((w >> 8) & 0xF8, (w >> 3) & 0xFC, (w << 3) & 0xF8)
                else:
                    rgb = (v[2], v[1], v[0])
                row.append(rgb)
            rows.append(row)
        if b in (1, 3) and self.sr[0x12] & 1:
            size = 64 if self.sr[0x12] & 4 else 32
            base = self.size - 16384 + ((self.sr[0x13] & 0x3C) if size == 64 else (self.sr[0x13] & 0x3F)) * 256
            c = [tuple(x6to8(self.hidden[e * 3 + i]) for i in range(3)) for e in (0, 15)]
            for r in range(size):
                y = self.cursor_y + r
                if y >= H:
                    break
                p0 = base + (r * 16 if size == 64 else r * 4)
                p1 = p0 + (8 if size == 64 else 128)
                for k in range(size):
                    x = self.cursor_x + k
                    if x >= W:
                        break
                    bit = 7 - k % 8
                    v = (self.vram[p0 + k // 8] >> bit & 1) | (self.vram[p1 + k // 8] >> bit & 1) << 1
                    if v == 1:
                        rows[y][x] = tuple(255 - ch for ch in rows[y][x])
                    elif v >= 2:
                        rows[y][x] = c[v - 2]
        for y in range(H):
            for x in range(W):
                img.put(x, y, rows[y][x])
        return img


def emit(bpp, bus):
    sc = Script(bpp, bus).build()
    lines = ["/* Made by tests/screendump/cirrus_scene.py: the Cirrus scene's script. */"]
    for step in sc.steps:
        if step[0] == "out":
            lines.append(f"    .byte 1\n    .word {step[1]:#x}\n    .byte {step[2]:#x}")
        elif step[0] == "in":
            lines.append(f"    .byte 5\n    .word {step[1]:#x}")
        elif step[0] == "mem":
            lines.append(f"    .byte 2\n    .long {step[1]:#x}\n    .byte {step[2]:#x}")
        elif step[0] == "fill":
            lines.append(f"    .byte {3 if bus == 'pci' else 4}\n    .long {FILL:#x}")
        elif step[0] == "dac":
            lines.append("    .byte 6")
    lines.append("    .byte 0")
    return "\n".join(lines) + "\n"


def scene(bpp, bus, image_class, dac):
    return Model(Script(bpp, bus).build()).run().image(image_class, dac)


if __name__ == "__main__":
    if len(sys.argv) != 5 or sys.argv[1] != "--emit":
        sys.exit("usage: cirrus_scene.py --emit BPP BUS OUTPUT")
    with open(sys.argv[4], "w") as f:
        f.write(emit(int(sys.argv[2]), sys.argv[3]))
