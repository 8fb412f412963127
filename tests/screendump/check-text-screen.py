#!/usr/bin/env python3
"""Runs orva-screendump, then checks the console output and the screen it dumped (a binary PPM):
its size, pixel colours, and text rows read back from the picture with the VGA BIOS's font.

Text is read cell by cell: the cell's commonest colour is the background, the other pixels of its
first eight columns give a glyph bitmap, which is looked up in the font (8x16 glyphs in code page
437 order, as the VGA BIOS draws them); a glyph not in the font reads as '?'."""
import argparse
import re
import signal
import subprocess
import sys
from collections import Counter


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise ValueError(f"{path} is not an 8-bit binary PPM")
    width, height = int(fields[1]), int(fields[2])
    pixels = data[pos + 1:]
    if len(pixels) != width * height * 3:
        raise ValueError(f"{path}: {len(pixels)} pixel bytes for {width}x{height}")
    return width, height, pixels


# The pictures of code page 437's control range, which Python's codec maps to control codes.
CONTROL_PICTURES = " ☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼"


def cp437(code):
    if code < 0x20:
        return CONTROL_PICTURES[code]
    return "⌂" if code == 0x7f else bytes([code]).decode("cp437")


def screen_text(width, height, pixels, font, columns, glyph_height=16):
    glyphs = {}
    order = list(range(0x20, 0x7f)) + [c for c in range(256) if not 0x20 <= c < 0x7f]
    for c in order:
        glyphs.setdefault(font[c * glyph_height:(c + 1) * glyph_height], c)
    cell_w = width // columns
    rows = []
    for top in range(0, height - glyph_height + 1, glyph_height):
        line = ""
        for col in range(columns):
            x0 = col * cell_w
            cell = [[pixels[((top + y) * width + x0 + x) * 3:((top + y) * width + x0 + x) * 3 + 3]
                     for x in range(cell_w)] for y in range(glyph_height)]
            bg = Counter(p for row in cell for p in row).most_common(1)[0][0]
            bits = bytes(sum(0x80 >> x for x in range(8) if row[x] != bg) for row in cell)
            code = glyphs.get(bits)
            if code is None:
                code = glyphs.get(bytes(b ^ 0xff for b in bits))
            line += "?" if code is None else cp437(code)
        rows.append(line.rstrip())
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--runner", required=True, help="orva-screendump")
    ap.add_argument("--dump", required=True)
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--expect", action="append", default=[], help="regex the console output must match")
    ap.add_argument("--kill-after", type=float, help="end orva with SIGTERM after this many seconds "
                    "(for a screen that waits for input)")
    ap.add_argument("--size", help="WIDTHxHEIGHT of the screen")
    ap.add_argument("--pixel", action="append", default=[], help="X,Y=RRGGBB")
    ap.add_argument("--font", help="the 8x16 font, for --text")
    ap.add_argument("--columns", type=int, default=80)
    ap.add_argument("--text", action="append", default=[], help="ROW=REGEX the text row must match")
    ap.add_argument("--screen-text", action="append", default=[], help="REGEX some text row must match")
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    # A screen that waits for input is dumped after a while; on a loaded host it may not be drawn
    # yet, so a failed check is tried again with twice the wait, up to eight times the first.
    kill_after = a.kill_after
    while True:
        status = run_and_check(a, kill_after)
        if status == 0 or not kill_after or kill_after >= 8 * a.kill_after:
            return status
        kill_after *= 2
        print(f"trying again, ending orva after {kill_after:g} s")


def run_and_check(a, kill_after):
    cmd = a.command[1:] if a.command[:1] == ["--"] else a.command
    run = [a.runner, "--dump", a.dump, "--"] + cmd
    p = subprocess.Popen(run, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        if kill_after:
            try:
                p.wait(timeout=kill_after)
            except subprocess.TimeoutExpired:
                p.send_signal(signal.SIGTERM)
        raw, _ = p.communicate(timeout=a.timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        raw, _ = p.communicate()
        print(raw.decode("utf-8", "replace"))
        print(f"FAIL: timed out after {a.timeout} s: {' '.join(run)}")
        return 1
    out = raw.decode("utf-8", "replace")
    sys.stdout.write(out)
    errors = []
    if p.returncode != 0:
        errors.append(f"exit status {p.returncode}")
    for r in a.expect:
        if not re.search(r, out, re.M):
            errors.append(f"output does not match {r!r}")
    try:
        width, height, pixels = read_ppm(a.dump)
    except (OSError, ValueError) as e:
        print(f"FAIL: {'; '.join(errors + [str(e)])}")
        return 1
    if a.size and f"{width}x{height}" != a.size:
        errors.append(f"the screen is {width}x{height}, expected {a.size}")
    for spec in a.pixel:
        where, colour = spec.split("=")
        x, y = (int(v) for v in where.split(","))
        if x >= width or y >= height:
            errors.append(f"pixel {x},{y} is outside the {width}x{height} screen")
            continue
        got = pixels[(y * width + x) * 3:(y * width + x) * 3 + 3].hex()
        if got != colour.lower():
            errors.append(f"pixel {x},{y} is {got}, expected {colour}")
    if a.text or a.screen_text:
        with open(a.font, "rb") as f:
            font = f.read()
        rows = screen_text(width, height, pixels, font, a.columns)
        print("screen text:\n" + "\n".join(f"{i:2}|{r}" for i, r in enumerate(rows)))
        for spec in a.text:
            row, regex = spec.split("=", 1)
            if int(row) >= len(rows) or not re.search(regex, rows[int(row)]):
                errors.append(f"text row {row} does not match {regex!r}")
        for regex in a.screen_text:
            if not any(re.search(regex, r) for r in rows):
                errors.append(f"no text row matches {regex!r}")
    if errors:
        print("FAIL: " + "; ".join(errors) + f"\ncommand: {' '.join(run)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
