# The chipset as the Debian kernel's drivers find it: the ACPI PM timer among its clocksources and
# the PIIX4 SMBus host, whose driver /init loads as i2c-piix4.
echo "clocksources: $(cat /sys/devices/system/clocksource/clocksource0/available_clocksource)"
dmesg | grep -E 'clocksource: acpi_pm|piix4_smbus|SMBus' | sed 's/^\[[ 0-9.]*\] //'
for d in /sys/bus/i2c/devices/i2c-*; do
  [ -e "$d" ] && echo "i2c adapter: $(cat $d/name)"
done
