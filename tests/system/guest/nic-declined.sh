# A driver that must leave the card alone: what it said about the card in the kernel log, and
# whether an interface was made for it.
dmesg | grep -i -e 8139 -e pcnet
[ -e /sys/class/net/eth0 ] && echo "eth0: bound" || echo "eth0: none"
