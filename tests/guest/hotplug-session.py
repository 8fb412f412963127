#!/usr/bin/env python3
"""PCI hot-plug from the human monitor against the hotplug guest program: a network card, a
virtio disk and a SCSI adapter appear in configuration space at the slots pci_add printed, a
drive joins the adapter through drive_add, and each function goes once pci_del has asked and the
guest has ejected it; the commands' refusals print their lines."""
import argparse
import atexit
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from monitor_common import PROMPT, Session, check, end_process, report


def wait_serial(serial, text, deadline):
    while True:
        data = open(serial, "rb").read().decode(errors="replace") if os.path.exists(serial) else ""
        if text in data:
            return data
        if time.time() > deadline:
            raise SystemExit("the guest never printed %r; it printed:\n%s" % (text, data))
        time.sleep(0.05)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("orva")
    ap.add_argument("bios")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="orva-hotplug-")
    atexit.register(shutil.rmtree, work, True)  # its disk, monitor socket and serial file
    sock = os.path.join(work, "mon.sock")
    serial = os.path.join(work, "serial.txt")
    image = os.path.join(work, "disk.img")
    with open(image, "wb") as f:
        f.write(bytes(range(256)) * 4096)
    proc = subprocess.Popen([args.orva, "-nodefaults", "-nographic", "-m", "16", "-bios", args.bios,
                             "-serial", "file:" + serial, "-monitor", "unix:%s,server,nowait" % sock,
                             "-global", "e1000.romfile="],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    deadline = time.time() + 60
    try:
        mon = Session(sock, deadline)
        mon.read_until(lambda b: b.endswith(PROMPT))
        wait_serial(serial, "hotplug: ready\n", deadline)

        def add(line, vendor_device):
            out = mon.cmd(line)
            m = re.fullmatch(r"OK domain 0, bus 0, slot (\d+), function 0\n", out)
            check(m, line, out)
            slot = int(m.group(1)) if m else 0
            wait_serial(serial, "up %02x %s\n" % (slot, vendor_device), deadline)
            return slot

        def remove(slot):
            check(mon.cmd("pci_del %d" % slot) == "", "pci_del %d" % slot)
            wait_serial(serial, "down %02x ffffffff\n" % slot, deadline)

        nic = add("pci_add auto nic model=e1000", "8086100e")
        disk = add("pci_add pci_addr=auto storage file=%s,if=virtio" % image, "1af41001")
        check(disk != nic, "two slots", (nic, disk))
        out = mon.cmd("info pci")
        check("Ethernet controller: PCI device 8086:100e" in out and "SCSI controller: PCI device 1af4:1001" in out,
              "info pci lists both", out)
        scsi = add("pci_add auto storage if=scsi", "10000012")
        check(mon.cmd("drive_add %d file=%s,if=scsi" % (scsi, image)) == "OK bus 0, unit 0\n", "drive_add to the adapter")

        refusals = [
            ("pci_add auto storage file=%s" % image, "no if= specified\nfailed to add file=%s\n" % image),
            ("pci_add auto storage file=%s,if=ide" % image,
             "type ide not a hotpluggable PCI device.\nfailed to add file=%s,if=ide\n" % image),
            ("pci_add auto storage if=virtio", "virtio requires a backing file/device.\nfailed to add if=virtio\n"),
            ("pci_add auto frob", "invalid type: frob\nfailed to add \n"),
            ("pci_add 1:5 nic", "Invalid PCI device address 1:5\nfailed to add \n"),
            ("pci_del 0x1f", "slot 31 empty\n"),
            ("pci_del 0x20", "Invalid pci address\n"),
            ("drive_add 0 file=%s,if=none" % image, "OK\n"),
            ("drive_add 0 file=%s,if=ide" % image, "Can't hot-add drive to type 1\n"),
            ("drive_add 0x1e file=%s,if=scsi" % image, "no pci device with address 0x1e\n"),
            ("drive_add %d file=%s,if=scsi" % (nic, image), "Device is not a SCSI adapter\n"),
            # Display adapters bring a VGA BIOS, which only start-up can place.
            ("device_add VGA", "ROM images must be loaded at startup\nError initializing device VGA\n"),
            ("device_add vmware-svga", "ROM images must be loaded at startup\nError initializing device vmware-svga\n"),
        ]
        for line, want in refusals:
            got = mon.cmd(line)
            check(got == want, line, "got  %r\nwant %r" % (got, want))

        remove(nic)
        remove(disk)
        remove(scsi)
        status = proc.wait(timeout=max(1, deadline - time.time()))
        check(status == 0, "the guest powered off after the removals", "status %d" % status)
    finally:
        end_process(proc)
    return report("hot-plug session")


if __name__ == "__main__":
    sys.exit(main())
