# What the firmware's platform tables gave the kernel: the processors it brought online, the
# ACPI tables or the MP table it used, the interrupt links and hot-plug slots, the memory map and
# the PCI functions with their interrupts.
echo "processors: $(grep -c '^processor' /proc/cpuinfo)"
echo "online: $(cat /sys/devices/system/cpu/online)"
# The ACPI processor objects, and the one each CPU was matched to through its MADT ID.
echo "acpi processors: $(ls /sys/bus/acpi/devices | grep LNXCPU | tr '\n' ' ')"
nodes=
for c in /sys/devices/system/cpu/cpu[0-9]*; do
  [ -e "$c/firmware_node" ] && nodes="$nodes ${c##*/}=$(basename "$(readlink "$c/firmware_node")")"
done
echo "cpu firmware nodes:$nodes"
awk '/^MemTotal/ { print "memory: " $2 " kB" }' /proc/meminfo
dmesg | sed 's/^\[[ 0-9.]*\] //' |
  grep -E '^(BIOS-e820|ACPI: (RSDP|RSDT|FACP|DSDT|FACS|APIC|HPET|SSDT|PM:|Using)|ACPI: PCI: Interrupt link|Intel MultiProcessor|MPTABLE|hpet0|smpboot: Total|clocksource: Switched|ACPI (BIOS )?(Error|Warning))'
echo "hotplug slots: $(dmesg | grep -c 'acpiphp: Slot')"
echo "acpi tables: $(ls /sys/firmware/acpi/tables 2>/dev/null | tr '\n' ' ')"
# One line, so that kernel messages on the console cannot land inside the listing.
list=
for d in /sys/bus/pci/devices/*; do
  [ -e "$d" ] || continue
  list="$list ${d##*/}=$(cat $d/vendor):$(cat $d/device)/$(cat $d/class)/irq$(cat $d/irq)"
done
echo "pci:$list"
