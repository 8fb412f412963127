# The memory the firmware reported and what the kernel made of it.
dmesg | grep 'BIOS-e820:' | sed 's/^\[[^]]*\] //'
awk '/^MemTotal/ { print "MemTotal: " $2 " kB" }' /proc/meminfo
