#!/usr/bin/env python3
"""Breakpoints and steps by virtual address on code that runs at several: the codealias guest
program runs one RAM page from five addresses. A breakpoint at one alias stops there only (the
same code ran at two other addresses before it, without stopping), a step from it lands on the
next instruction at that alias, and a step over the instruction that runs into the next page
gets the bytes of that alias's next page; with the breakpoints gone the program ends with the
results of a run without a debugger."""
import importlib
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
gdb = importlib.import_module("gdb-packets")  # its client and checks
from monitor_common import program_arguments  # noqa: E402
check, packet, reg32 = gdb.check, gdb.packet, gdb.reg32
EAX, ECX, EDX, EDI, EIP = 0, 1, 2, 7, 8

RESULTS = ["codealias: the page run at five addresses: f9783e12\n",
           "codealias: after its called function was written over: f97856ae\n",
           "codealias: after one of the next pages was written over: a97056ae\n",
           "codealias: faults taken inside the page: 0000012c\n"]


def go(c, what):
    c.raw(packet("c"))
    check(c.take(1) == b"+", "c acknowledged")
    check(c.read_packet() == "T05thread:01;", what)
    return c.registers()


def step(c):
    c.raw(packet("s"))
    c.take(1)
    check(c.read_packet() == "T05thread:01;", "s stops again")
    return c.registers()


def session(c, sym):
    offset = lambda label: sym[label] - sym["alias_code"]
    # The first call of the function at the third alias: loop count 20, the page's address as
    # its own call found it.
    at = 0x403000 + offset("add_return")
    check(c.ask("Z0,%x,1" % at) == "OK", "Z0 at the third alias")
    regs = go(c, "the breakpoint at the third alias stops the guest")
    check((reg32(regs, EIP), reg32(regs, ECX), reg32(regs, EDX)) == (at, 20, 0x403000),
          "stopped at the third alias's first call", (hex(reg32(regs, EIP)), reg32(regs, ECX), hex(reg32(regs, EDX))))
    check(c.ask("z0,%x,1" % at) == "OK", "z0")
    regs = step(c)
    check(reg32(regs, EIP) == at + 3, "a step goes on at the same alias", hex(reg32(regs, EIP)))

    # The instruction across the page end at the last alias, whose next page is NEXT_Q.
    at = 0x7fe000 + offset("cross_page") + 0xd
    check(c.ask("Z0,%x,1" % at) == "OK", "Z0 at the page end")
    regs = go(c, "the breakpoint at the page end stops the guest")
    check(reg32(regs, EIP) == at, "stopped at the last alias's page end", hex(reg32(regs, EIP)))
    check(c.ask("z0,%x,1" % at) == "OK", "z0")
    regs = step(c)
    check((reg32(regs, EIP), reg32(regs, EDI)) == (0x7ff002, 0x66552211),
          "a step over it reads the alias's next page", (hex(reg32(regs, EIP)), hex(reg32(regs, EDI))))


def main():
    args = program_arguments().parse_args()
    sym = gdb.symbols(args.elf)
    proc, port = gdb.start_stopped(args.orva, args.bios)
    try:
        c = gdb.Client(port, time.time() + 100)
        session(c, sym)
        c.raw(packet("c"))
        status = proc.wait(timeout=60)
        out = proc.stdout.read().decode("latin-1")
        check(status == 0, "the program ends with status 0", status)
        check("".join(RESULTS) in out, "the program's results as without a debugger", out)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if gdb.failures:
        print("%d check(s) failed" % len(gdb.failures))
        return 1
    print("codealias-gdb: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
