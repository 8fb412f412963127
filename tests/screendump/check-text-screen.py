#!/usr/bin/env python3
"""Runs orva-screendump, then checks the console output and the screen it dumped (a binary PPM):
its size, pixel colours, and text rows read back from the picture with the VGA BIOS's font. A
screen that waits for input (--until-drawn) is looked at as orva dumps it while running, and orva
is ended once it passes the checks, so a slow host only makes the wait longer.

Text is read cell by cell: the cell's commonest colour is the background, the other pixels of its
first eight columns give a glyph bitmap, which is looked up in the font (8x16 glyphs in code page
437 order, as the VGA BIOS draws them); a glyph not in the font reads as '?'."""
import argparse
import os
import re
import signal
import subprocess
import sys
import threading
import time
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
    ap.add_argument("--until-drawn", action="store_true",
                    help="for a screen that waits for input: end orva with SIGTERM once the screen "
                         "it dumps as it runs passes the checks (or the time is up)")
    ap.add_argument("--size", help="WIDTHxHEIGHT of the screen")
    ap.add_argument("--pixel", action="append", default=[], help="X,Y=RRGGBB")
    ap.add_argument("--font", help="the 8x16 font, for --text")
    ap.add_argument("--columns", type=int, default=80)
    ap.add_argument("--text", action="append", default=[], help="ROW=REGEX the text row must match")
    ap.add_argument("--screen-text", action="append", default=[], help="REGEX some text row must match")
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.command[1:] if a.command[:1] == ["--"] else a.command
    run = [a.runner, "--dump", a.dump] + (["--dump-every", "100"] if a.until_drawn else []) + ["--"] + cmd
    if os.path.exists(a.dump):
        os.remove(a.dump)
    p = subprocess.Popen(run, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    chunks = []
    reader = threading.Thread(target=lambda: chunks.extend(iter(lambda: p.stdout.read1(65536), b"")))
    reader.start()
    deadline = time.monotonic() + a.timeout
    timed_out = False
    if a.until_drawn:
        # The screen as orva last wrote it, looked at until it is drawn or the time is up.
        while p.poll() is None and time.monotonic() < deadline:
            if os.path.exists(a.dump) and not screen_errors(a, a.dump, quiet=True):
                break
            time.sleep(0.1)
        p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=max(deadline - time.monotonic(), 5))
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        timed_out = True
    reader.join()
    out = b"".join(chunks).decode("utf-8", "replace")
    sys.stdout.write(out)
    errors = []
    if timed_out:
        errors.append(f"timed out after {a.timeout:g} s")
    elif p.returncode != 0:
        errors.append(f"exit status {p.returncode}")
    for r in a.expect:
        if not re.search(r, out, re.M):
            errors.append(f"output does not match {r!r}")
    errors += screen_errors(a, a.dump)
    if errors:
        print("FAIL: " + "; ".join(errors) + f"\ncommand: {' '.join(run)}")
        return 1
    return 0


def screen_errors(a, path, quiet=False):
    """What the screen in the dump at path fails of the checks (its text printed unless quiet)."""
    try:
        width, height, pixels = read_ppm(path)
    except (OSError, ValueError) as e:
        return [str(e)]
    errors = []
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
    if (a.text or a.screen_text) and not errors:
        with open(a.font, "rb") as f:
            font = f.read()
        rows = screen_text(width, height, pixels, font, a.columns)
        if not quiet:
            print("screen text:\n" + "\n".join(f"{i:2}|{r}" for i, r in enumerate(rows)))
        for spec in a.text:
            row, regex = spec.split("=", 1)
            if int(row) >= len(rows) or not re.search(regex, rows[int(row)]):
                errors.append(f"text row {row} does not match {regex!r}")
        for regex in a.screen_text:
            if not any(re.search(regex, r) for r in rows):
                errors.append(f"no text row matches {regex!r}")
    return errors


if __name__ == "__main__":
    sys.exit(main())
