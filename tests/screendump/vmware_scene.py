#!/usr/bin/env python3
"""The VMware SVGA II scenes: one list of steps that both becomes the guest program's script
(tests/guest/vmware-scene.S includes what --emit writes) and, run through the small adapter
model here, gives the picture the screen dump must show.

  vmware_scene.py --emit SCENE OUTPUT   writes the script of SCENE as assembler data

Scenes: "1024" (1024x768x32: video memory filled through BAR 1, rectangle fills, copies
overlapping downwards, upwards and sideways, updates, a skipped command, a cursor definition
followed by more drawing, FIFO commands wrapping past MAX, pixels written through BAR 1),
"320" (the same, then a 320x200 mode drawn on), "resume" (the same, then a wait for the host
across a snapshot and more drawing after it), "text" (the same, then SVGA mode off and the VGA
text screen) and "hostile" (a small mode, then pointers moved after CONFIG_DONE, stray and
unaligned NEXT_CMD values, commands claiming far more words than queued, oversized modes and
rectangles with negative and huge coordinates; the frame shows the clipped drawing and the
video memory past it keeps its canary).
"""
import sys

IO, LFB, FIFO = 0xC100, 0xD0000000, 0xD1000000  # the BARs the program assigns
VRAM, FIFO_SIZE = 8 << 20, 0x10000
MIN, MAX = 16, 16 + 10240 + 2048  # a short ring, so that the commands wrap past MAX
CANARY = 0xC0FFEE55

(ID, ENABLE, WIDTH, HEIGHT, DEPTH, BYTES_PER_LINE, FB_SIZE, CAPABILITIES, CONFIG_DONE, SYNC, BUSY,
 GUEST_ID) = 0, 1, 2, 3, 6, 12, 16, 17, 20, 21, 22, 23
UPDATE, RECT_FILL, RECT_COPY, RECT_ROP_FILL, DEFINE_CURSOR, DEFINE_ALPHA_CURSOR, DRAW_GLYPH_CLIPPED = \
    1, 2, 3, 13, 19, 22, 24
UPDATE_VERBOSE = 25


def pattern(n):
    return ((n * 7) ^ (n >> 5) ^ (n >> 11)) & 0xFF


def s32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


class Script:
    """Steps: ('out', port, v) a 32-bit port write, ('mem', addr, v) a 32-bit memory write,
    ('fill', n) the pattern into the first n bytes through BAR 1, ('wait', reg, v) read the
    register until it holds v, ('check', reg, v) and ('peek', addr, v) fail unless it holds v,
    ('print', text) on the serial port."""

    def __init__(self):
        self.steps = []
        self.next = MIN

    def reg(self, index, v):
        self.steps.append(("out", IO, index))
        self.steps.append(("out", IO + 1, v & 0xFFFFFFFF))

    def check(self, index, v):
        self.steps.append(("check", index, v & 0xFFFFFFFF))

    def fifo_reg(self, i, v):
        self.steps.append(("mem", FIFO + 4 * i, v & 0xFFFFFFFF))

    def mode(self, w, h, fb_size):
        self.reg(WIDTH, w), self.reg(HEIGHT, h), self.reg(ENABLE, 1)
        self.steps.append(("wait", WIDTH, w))
        self.steps.append(("wait", HEIGHT, h))
        self.check(FB_SIZE, fb_size), self.check(BYTES_PER_LINE, w * 4)

    def configure(self, start):
        self.fifo_reg(0, MIN), self.fifo_reg(1, MAX), self.fifo_reg(2, start), self.fifo_reg(3, start)
        self.next = start
        self.reg(CONFIG_DONE, 1)
        self.check(CONFIG_DONE, 1)

    def commands(self, *words):
        """The words into the ring at NEXT_CMD, then NEXT_CMD, SYNC, and STOP checked to have
        caught up (every command was taken whole, in step)."""
        for w in words:
            self.steps.append(("mem", FIFO + self.next, w & 0xFFFFFFFF))
            self.next += 4
            if self.next >= MAX:
                self.next = MIN
        self.fifo_reg(2, self.next)
        self.reg(SYNC, 1)
        self.check(BUSY, 0)
        self.steps.append(("peek", FIFO + 12, self.next))

    def start(self, w, h, fifo_start=MIN):
        self.reg(ID, 0x90000002)
        self.check(ID, 0x90000002)
        self.check(DEPTH, 32)
        self.check(CAPABILITIES, 0x03)  # no front-end, so no cursor hooks
        self.reg(GUEST_ID, 0x5008)
        self.mode(w, h, w * h * 4)
        self.configure(fifo_start)

    def pixels(self, x, y, stride, colours):
        for i, c in enumerate(colours):
            self.steps.append(("mem", LFB + y * stride + 4 * (x + i), c))


def scene_1024(sc):
    # The ring starts 600 words before MAX, so that the cursor's image wraps past it.
    sc.start(1024, 768, MAX - 4 * 600)
    sc.steps.append(("fill", 1024 * 768 * 4))
    sc.commands(RECT_FILL, 0x00FF8040, 100, 50, 200, 100,
                RECT_COPY, 250, 120, 270, 150, 150, 80,     # overlapping, moved down: bottom row first
                RECT_COPY, 400, 300, 380, 270, 200, 150,   # overlapping, moved up: top row first
                RECT_COPY, 600, 400, 620, 400, 100, 50,    # overlapping within each row
                UPDATE, 0, 0, 1024, 768, UPDATE_VERBOSE, 10, 10, 20, 20, 0)
    sc.commands(RECT_ROP_FILL, 1, 2, 3, 4, 5, 6,           # skipped whole
                RECT_FILL, 0x0012AB34, 900, 700, 124, 68, 26, 27)
    # A 32x32 cursor of 32 bits: 32 mask words, 1024 image words; more drawing behind it.
    mask = [(0xFFFF0000 >> (r % 16)) & 0xFFFFFFFF for r in range(32)]
    image = [pattern(i) * 0x010101 for i in range(1024)]
    sc.commands(DEFINE_CURSOR, 1, 2, 3, 32, 32, 1, 32, *mask, *image,
                RECT_FILL, 0x00445566, 10, 600, 300, 40,
                RECT_COPY, 0, 0, 700, 100, 64, 64)
    sc.pixels(10, 700, 4096, [0x00FFFFFF, 0x00FF0000, 0x0000FF00, 0x000000FF] * 8)
    sc.commands(RECT_FILL, 0x00A0A0A0, 1000, 740, 100, 100,  # clipped at the right and the bottom
                RECT_COPY, 10, 700, 12, 701, 32, 1)


def scene_320(sc):
    scene_1024(sc)
    sc.mode(320, 200, 320 * 200 * 4)
    sc.commands(RECT_FILL, 0x00102030, 300, 150, 100, 10,
                RECT_COPY, 0, 0, 160, 100, 160, 100,
                RECT_COPY, 40, 20, 30, 10, 50, 50)
    sc.pixels(0, 199, 1280, [0x00FFFF00 + i for i in range(320)])


def scene_hostile(sc):
    w, h = 64, 48
    frame = w * h * 4
    sc.start(w, h)
    sc.steps.append(("fill", frame))
    for i in range(64):  # the canary past the frame
        sc.steps.append(("mem", LFB + frame + 4 * i, CANARY))
    # Rectangles with negative and huge coordinates: clipped to the frame.
    sc.commands(RECT_FILL, 0x00FF0000, -10, -5, 20, 15,
                RECT_FILL, 0x0000FF00, 60, 40, 0x7FFFFFFF, 0x7FFFFFFF,
                RECT_FILL, 0x000000FF, -0x80000000, 20, 0x7FFFFFFF, 2,
                RECT_FILL, 0x00FFFFFF, 5, 5, -3, 4,
                RECT_FILL, 0x00FFFFFF, 0x7FFFFFF0, 0, 0x20, 4,
                RECT_COPY, -8, 30, 20, -4, 24, 12,
                RECT_COPY, 50, 10, 10, 10, 0x40000000, 0x40000000,
                RECT_COPY, 0, 0, 0x7FFFFFFF, 0, 4, 4,
                UPDATE, -100, -100, 0x7FFFFFFF, 0x7FFFFFFF)
    # Pointers moved after CONFIG_DONE: each run does nothing until they are sane again.
    saved = sc.next
    bad = [(0, 8), (0, 18), (1, 0x20000), (1, MIN + 100), (2, 0x11), (2, MAX), (2, 0xFFFFFFFC), (3, 6),
           (3, 0x40000)]
    for i, v in bad:
        sc.fifo_reg(i, v)
        sc.reg(SYNC, 1)
        sc.check(BUSY, 0)
        sc.fifo_reg(i, {0: MIN, 1: MAX, 2: saved, 3: saved}[i])
    sc.check(CONFIG_DONE, 1)
    # A stray NEXT_CMD ahead of what was written: the run ends at a command that does not fit,
    # leaving STOP at NEXT_CMD.
    sc.commands(RECT_FILL, 0x00777777)
    # NEXT_CMD moved behind STOP: the run takes the whole ring round, the untouched words (0,
    # ignored) up to MAX and the first batch's first two words, a fill cut short.
    sc.next = MIN + 8
    sc.commands()
    # Commands claiming more words than queued: skip counts and cursor sizes far beyond the ring.
    sc.commands(RECT_FILL, 0x00333333, 30, 30, 4, 4, DEFINE_ALPHA_CURSOR, 1, 2, 3, 0xFFFFFFFF, 0xFFFFFFFF)
    sc.commands(DRAW_GLYPH_CLIPPED, 1, 2, 0xFFFFFFFF)
    sc.commands(DEFINE_CURSOR, 1, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0, 32)
    sc.commands(DEFINE_CURSOR, 1, 0, 0, 0x10000, 0x10000, 0, 32)
    sc.commands(DEFINE_CURSOR, 1, 0, 0, 64, 64, 0, 0xFFFFFFFF)
    # A cursor whose words are all there but which is larger than the hub takes: skipped in step.
    sc.commands(DEFINE_CURSOR, 1, 0, 0, 48, 48, 0, 1, *range(192), RECT_FILL, 0x00555555, 38, 30, 4, 4)
    sc.commands(0xDEADBEEF, RECT_FILL, 0x00444444, 34, 30, 4, 4)
    # Oversized modes: no frame size, never adopted; the last good mode is asked for again.
    for mw, mh in ((0x7FFFFFFF, 0x7FFFFFFF), (0x40000000, 4), (2048, 1025), (-1, -1), (0, 0)):
        sc.reg(WIDTH, mw), sc.reg(HEIGHT, mh), sc.reg(ENABLE, 1)
        sc.check(FB_SIZE, 0 if (mw < 0 or mh < 0 or mw * mh * 4 > VRAM) else mw * mh * 4)
        sc.reg(SYNC, 1)
        sc.check(WIDTH, -1)
    sc.mode(w, h, frame)
    sc.check(CONFIG_DONE, 1)
    # Registers outside the table, the last scratch register, and a depth the adapter does not
    # have (which drops the FIFO configuration until CONFIG_DONE again).
    for index in (0x8700, 0xFFFFFFFF, 33):
        sc.reg(index, 5)
        sc.check(index, 0)
    sc.reg(0x700 + 32767, 0x12345678)
    sc.check(0x700 + 32767, 0x12345678)
    sc.reg(DEPTH, 16)
    sc.check(CONFIG_DONE, 0)
    sc.reg(CONFIG_DONE, 1)
    sc.check(CONFIG_DONE, 1)
    sc.commands(RECT_FILL, 0x00ABCDEF, 40, 2, 8, 8)
    for i in range(64):
        sc.steps.append(("peek", LFB + frame + 4 * i, CANARY))


RESUME = 0x600DF00D  # what the host writes into scratch register 0 to let the program go on


def scene_resume(sc):
    """The 320x200 scene, then a wait for the host (which saves a snapshot meanwhile, and loads
    it again in a second run), then more drawing through the FIFO configured before it."""
    scene_320(sc)
    sc.steps.append(("print", "vmware: waiting for the host\n"))
    sc.steps.append(("wait", 0x700, RESUME))
    sc.steps.append(("wait", WIDTH, 320))  # a loaded adapter takes its mode again at a refresh
    sc.steps.append(("wait", HEIGHT, 200))
    sc.check(CONFIG_DONE, 1)
    sc.commands(RECT_FILL, 0x00F0E0D0, 100, 100, 60, 40,
                RECT_COPY, 0, 150, 200, 20, 120, 50)
    sc.pixels(0, 0, 1280, [0x00808080] * 64)


def scene_text(sc):
    scene_320(sc)
    sc.reg(ENABLE, 0)  # the program then draws the VGA text screen


SCENES = {"1024": scene_1024, "320": scene_320, "text": scene_text, "hostile": scene_hostile,
          "resume": scene_resume}


# ---- the adapter model ----

class Model:
    def __init__(self):
        self.vram = bytearray(VRAM)
        self.fifo = bytearray(FIFO_SIZE)
        self.index = 0
        self.enable = self.config = 0
        self.width = self.height = self.new_width = self.new_height = -1

    def word(self, o):
        return int.from_bytes(self.fifo[o:o + 4], "little")

    def fits(self, w, h):
        return w >= 0 and h >= 0 and w * h * 4 <= VRAM

    def pointers(self):
        mn, mx, nx, st = (self.word(4 * i) for i in range(4))
        if (mn | mx | nx | st) & 3 or mn < 16 or mx > FIFO_SIZE or mx < mn + 10240:
            return None
        if not (mn <= nx < mx and mn <= st < mx):
            return None
        return mn, mx, nx, st

    def out(self, port, v):
        if port == IO:
            self.index = v
            return
        i = self.index
        if i == ENABLE:
            self.enable = v
            self.config = self.config and v != 0
            self.width = self.height = -1
        elif i == WIDTH:
            self.new_width = s32(v)
        elif i == HEIGHT:
            self.new_height = s32(v)
        elif i == DEPTH and v != 32:
            self.config = 0
        elif i == CONFIG_DONE:
            p = self.word(0), self.word(4), self.word(8), self.word(12)
            if not v:
                self.config = 0
            elif not (p[0] | p[1] | p[2] | p[3]) & 3 and p[0] >= 16 and p[1] <= FIFO_SIZE and p[1] >= p[0] + 10240:
                self.config = 1
        elif i == SYNC:
            self.run()

    def refresh(self):
        if self.enable and (self.new_width, self.new_height) != (self.width, self.height) and \
                self.fits(self.new_width, self.new_height) and self.new_width * self.new_height:
            self.width, self.height = self.new_width, self.new_height
        self.run()

    def run(self):
        p = self.pointers()
        if not (self.config and self.enable and p):
            return
        mn, mx, nx, st = p
        left = ((nx - st) if nx >= st else (mx - st) + (nx - mn)) // 4
        span = (mx - mn) // 4
        pos = st

        def read():
            nonlocal pos, left
            v = self.word(pos)
            pos = pos + 4 if pos + 4 < mx else mn
            left -= 1
            return v

        def skip(n):
            nonlocal pos, left
            if n > left:
                return False
            pos = mn + ((pos - mn) // 4 + n) % span * 4
            left -= n
            return True

        def args(n):
            return [read() for _ in range(n)] if n <= left else None

        while left:
            cmd = read()
            ok = True
            if cmd in (UPDATE, UPDATE_VERBOSE):
                ok = args(4) is not None
            elif cmd == RECT_FILL:
                a = args(5)
                ok = a is not None and (self.fill(a[0], *map(s32, a[1:])) or True)
            elif cmd == RECT_COPY:
                a = args(6)
                ok = a is not None and (self.copy(*map(s32, a)) or True)
            elif cmd == DEFINE_CURSOR:
                a = args(7)
                if a is None:
                    ok = False
                else:
                    width, height, bpp = a[3], a[4], a[6]
                    n = height * ((width + 31) // 32) + height * ((width * bpp + 31) // 32)
                    ok = skip(n)
            elif cmd == RECT_ROP_FILL:
                ok = skip(6)
            elif cmd == 14:
                ok = skip(7)
            elif cmd == DEFINE_ALPHA_CURSOR:
                a = args(2) if skip(3) else None
                ok = a is not None and skip(a[0] * a[1])
            elif cmd == DRAW_GLYPH_CLIPPED:
                a = args(1) if skip(2) else None
                ok = a is not None and skip(a[0] // 4 + 7)
            elif cmd == 28:
                ok = skip(12)
            if not ok:
                pos = nx
                break
        self.fifo[12:16] = pos.to_bytes(4, "little")

    @staticmethod
    def clip(pos, length, limit):
        if pos < 0:
            length, pos = length + pos, 0
        if pos + length > limit:
            length = limit - pos
        return pos, length

    def fill(self, colour, x, y, w, h):
        if self.width <= 0:
            return
        x, w = self.clip(x, w, self.width)
        y, h = self.clip(y, h, self.height)
        if w <= 0 or h <= 0:
            return
        row = colour.to_bytes(4, "little") * w
        for r in range(h):
            o = ((y + r) * self.width + x) * 4
            self.vram[o:o + 4 * w] = row

    @staticmethod
    def clip_copy(src, dst, length, limit):
        lo = min(src, dst)
        if lo < 0:
            src, dst, length = src - lo, dst - lo, length + lo
        hi = max(src, dst)
        if hi + length > limit:
            length = limit - hi
        return src, dst, length

    def copy(self, sx, sy, dx, dy, w, h):
        if self.width <= 0:
            return
        sx, dx, w = self.clip_copy(sx, dx, w, self.width)
        sy, dy, h = self.clip_copy(sy, dy, h, self.height)
        if w <= 0 or h <= 0:
            return
        rows = range(h - 1, -1, -1) if dy > sy else range(h)
        for r in rows:
            s = ((sy + r) * self.width + sx) * 4
            d = ((dy + r) * self.width + dx) * 4
            self.vram[d:d + 4 * w] = self.vram[s:s + 4 * w]

    def mem(self, addr, v):
        b = v.to_bytes(4, "little")
        if FIFO <= addr < FIFO + FIFO_SIZE:
            self.fifo[addr - FIFO:addr - FIFO + 4] = b
        elif LFB <= addr < LFB + VRAM:
            self.vram[addr - LFB:addr - LFB + 4] = b

    def run_script(self, steps):
        for step in steps:
            if step[0] == "out":
                self.out(step[1], step[2])
            elif step[0] == "mem":
                self.mem(step[1], step[2])
            elif step[0] == "fill":
                self.vram[:step[1]] = bytes(pattern(n) for n in range(step[1]))
            elif step[0] == "wait":
                self.refresh()
        return self

    def image(self, image_class):
        img = image_class(self.width, self.height)
        frame = self.vram[:self.width * self.height * 4]
        for c in range(3):
            img.pixels[c::3] = frame[2 - c::4]
        return img


def build(name):
    sc = Script()
    SCENES[name](sc)
    return sc


def emit(name):
    lines = [f"/* Made by tests/screendump/vmware_scene.py: the VMware SVGA scene {name}'s script. */"]
    for step in build(name).steps:
        code = {"out": 1, "mem": 2, "fill": 3, "wait": 4, "check": 5, "peek": 6, "print": 7}[step[0]]
        if step[0] == "print":
            lines.append(f"    .byte 7\n    .asciz \"{step[1].encode('unicode_escape').decode()}\"")
        elif step[0] == "out":
            lines.append(f"    .byte 1\n    .word {step[1]:#x}\n    .long {step[2]:#x}")
        else:
            lines.append(f"    .byte {code}\n" + "".join(f"    .long {v:#x}\n" for v in step[1:]).rstrip())
    lines.append("    .byte 0")
    return "\n".join(lines) + "\n"


def scene(name, image_class):
    return Model().run_script(build(name).steps).image(image_class)


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] != "--emit" or sys.argv[2] not in SCENES:
        sys.exit("usage: vmware_scene.py --emit SCENE OUTPUT")
    with open(sys.argv[3], "w") as f:
        f.write(emit(sys.argv[2]))
