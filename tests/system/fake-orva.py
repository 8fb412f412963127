#!/usr/bin/env python3
"""Stands in for orva in the system runner's own tests: acts out one way a guest run can go,
chosen by the orva.test= name on its -append line, and prints a boot log with CR LF line ends."""
import sys
import time


def say(text):
    sys.stdout.write(text.replace("\n", "\r\n"))
    sys.stdout.flush()


def main():
    args = sys.argv[1:]
    append = args[args.index("-append") + 1] if "-append" in args else ""
    tests = [a[len("orva.test="):] for a in append.split() if a.startswith("orva.test=")]
    test = tests[-1] if tests else ""  # the last one counts, as in the guest's /init
    say("Linux version 6.1.0 (fake boot log)\nFreeing unused kernel image memory\n")
    if test == "silent":
        time.sleep(60)
    if test == "panic":
        say("Kernel panic - not syncing: Attempted to kill init!\n")
        time.sleep(60)
    say(f"orva-test: start {test}\n")
    say(f"options: {' '.join(a for a in args if a in ('-nographic', '-no-reboot'))}\n")
    say(f"append: {append}\n")
    if test == "warning":
        # As the kernel reports a warning, in the middle of the run; the script still passes.
        say("------------[ cut here ]------------\nWARNING: CPU: 0 PID: 1 at drivers/acpi/tables.c:42\n"
            "Call Trace:\n <TASK>\n dump_stack_lvl+0x34/0x48\n </TASK>\n---[ end trace 0000000000000000 ]---\n")
    if test == "echo":
        say(f"typed: {sys.stdin.readline().strip()}\n")
    if test == "crash":
        return 1
    # The end marker may arrive split over writes, as the kernel's console does.
    say(f"orva-test: end {test} st")
    time.sleep(0.2)
    say(f"atus {3 if test == 'status3' else 0}\nreboot: Restarting system\n")
    if test == "linger":
        time.sleep(60)
    return 0


if __name__ == "__main__":
    sys.exit(main())
