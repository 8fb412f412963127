# What the firmware's platform tables gave the kernel: the processors it brought online, the
# ACPI tables or the MP table it used, the memory map, the PCI functions and their interrupts.
echo "processors: $(grep -c '^processor' /proc/cpuinfo)"
echo "online: $(cat /sys/devices/system/cpu/online)"
awk '/^MemTotal/ { print "memory: " $2 " kB" }' /proc/meminfo
dmesg | grep -E 'BIOS-e820|ACPI: (RSDP|RSDT|FACP|DSDT|FACS|APIC|HPET|SSDT)|MPTABLE|MultiProcessor|clocksource: Switched|hpet0|ACPI: PCI Interrupt Link|ACPI Error|ACPI BIOS Error|ACPI Warning' |
  sed 's/^\[[ 0-9.]*\] //'
echo "acpi tables: $(ls /sys/firmware/acpi/tables 2>/dev/null | tr '\n' ' ')"
for d in /sys/bus/pci/devices/*; do
  [ -e "$d" ] || continue
  echo "pci: ${d##*/} $(cat $d/vendor):$(cat $d/device) class $(cat $d/class) irq $(cat $d/irq)"
done
