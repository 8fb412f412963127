#!/usr/bin/env python3
"""Runs a command with the "wav" audio driver writing to --wav and checks what the guest played:
the stretch of the file where the sound is (the first to the last sample above a tenth of full
scale on the left channel) must last --duration seconds within --duration-tol (a fraction), and
sox's stat on that stretch must find --freq Hz within --freq-tol (a fraction; measured after a
band-pass around it) and an RMS level of --rms (of full scale) within --rms-tol dB. With --silent no sample may reach 1 % of full scale.
With --stop-tail, a short burst of sound after a quiet stretch that follows the sound is reported
and left out: a driver that pads its last period with silence and stops the card from that
period's interrupt lets the card play on from its ring for as long as its handler takes, which on
an emulated CPU is a few of the card's frames.
The command's exit status must be 0 (or --status)."""
import argparse
import math
import os
import re
import subprocess
import sys
import wave


QUIET_BEFORE_TAIL = 0.01  # seconds


def fail(msg):
    print(f"FAIL: {msg}")
    sys.exit(1)


def left_channel(path):
    """The left channel as fractions of full scale, and the sample rate."""
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2:
            fail(f"{path}: {8 * w.getsampwidth()}-bit samples, expected 16")
        rate, channels = w.getframerate(), w.getnchannels()
        raw = w.readframes(w.getnframes())
    step = 2 * channels
    return [int.from_bytes(raw[i:i + 2], "little", signed=True) / 32768 for i in range(0, len(raw), step)], rate


def sox_stat(path, start, length, key, band=None):
    """One value of sox's stat on the left channel's stretch, after a band-pass when given."""
    effects = ["remix", "1", "trim", f"{start:.6f}", f"{length:.6f}"]
    if band:
        effects += ["sinc", "-t", "50", f"{band[0]:.0f}-{band[1]:.0f}"]
    p = subprocess.run(["sox", path, "-n"] + effects + ["stat"], capture_output=True, text=True)
    m = re.search(key + r":\s+(-?[0-9.]+)", p.stderr)
    if not m:
        fail(f"sox stat gave no {key}:\n{p.stderr}")
    return float(m.group(1))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--wav", required=True)
    ap.add_argument("--status", type=int, default=0)
    ap.add_argument("--timeout", type=float, default=300)
    ap.add_argument("--silent", action="store_true")
    ap.add_argument("--freq", type=float)
    ap.add_argument("--freq-tol", type=float, default=0.01)
    ap.add_argument("--rms", type=float)
    ap.add_argument("--rms-tol", type=float, default=1.0)
    ap.add_argument("--duration", type=float)
    ap.add_argument("--duration-tol", type=float, default=0.1)
    ap.add_argument("--stop-tail", type=float, default=0, metavar="SECONDS",
                    help="sound of at most SECONDS after a quiet stretch of at least 10 ms that follows "
                         "the sound is left out of its length: the card playing on from its ring until "
                         "the guest's interrupt handler stops it")
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.command[1:] if a.command and a.command[0] == "--" else a.command
    if os.path.exists(a.wav):
        os.remove(a.wav)
    env = dict(os.environ, ORVA_AUDIO_DRV="wav", ORVA_WAV_PATH=a.wav)
    try:
        p = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, timeout=a.timeout)
    except subprocess.TimeoutExpired:
        fail(f"timed out after {a.timeout:g} s")
    if p.returncode != a.status:
        fail(f"the command ended with status {p.returncode}, expected {a.status}")
    if not os.path.exists(a.wav):
        fail(f"no {a.wav} was written")
    samples, rate = left_channel(a.wav)
    loud = [i for i, v in enumerate(samples) if abs(v) > 0.1]
    peak = max((abs(v) for v in samples), default=0)
    if a.silent:
        if peak >= 0.01:
            fail(f"expected silence, the peak is {peak:.4f} of full scale")
        print(f"PASS: silent ({len(samples) / rate:.3f} s, peak {peak:.5f})")
        return 0
    if not loud:
        fail(f"no sound in {len(samples) / rate:.3f} s of {a.wav} (peak {peak:.4f})")
    end = loud[-1]
    if a.stop_tail:
        gaps = [i for i in range(1, len(loud)) if loud[i] - loud[i - 1] > rate * QUIET_BEFORE_TAIL]
        if len(gaps) == 1 and (loud[-1] + 1 - loud[gaps[0]]) / rate <= a.stop_tail:
            end = loud[gaps[0] - 1]
            print(f"tail: {(loud[-1] + 1 - loud[gaps[0]]) / rate * 1000:.1f} ms of sound "
                  f"{(loud[gaps[0]] - end - 1) / rate * 1000:.1f} ms after the sound, left out")
    start, length = loud[0] / rate, (end + 1 - loud[0]) / rate
    # The frequency of the fundamental alone: a square wave's harmonics would count as well.
    band = (a.freq * 0.7, a.freq * 1.3) if a.freq else None
    st = {"rms": sox_stat(a.wav, start, length, r"RMS\s+amplitude"),
          "freq": sox_stat(a.wav, start, length, r"Rough\s+frequency", band)}
    print(f"sound: {length:.4f} s from {start:.4f} s, {st['freq']:.1f} Hz, RMS {st['rms']:.4f}")
    if a.duration is not None and abs(length - a.duration) > a.duration * a.duration_tol:
        fail(f"the sound lasts {length:.4f} s, expected {a.duration} s within {100 * a.duration_tol:g} %")
    if a.freq is not None and abs(st["freq"] - a.freq) > a.freq * a.freq_tol:
        fail(f"the frequency is {st['freq']:.1f} Hz, expected {a.freq} Hz within {100 * a.freq_tol:g} %")
    if a.rms is not None:
        off = 20 * math.log10(st["rms"] / a.rms) if st["rms"] > 0 else -math.inf
        if abs(off) > a.rms_tol:
            fail(f"the RMS level {st['rms']:.4f} is {off:+.2f} dB from {a.rms}")
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
