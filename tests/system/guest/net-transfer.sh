# A network card as the guest's eth0, on a tap of the host (net-peer.py): the driver binds, the
# host answers pings, and a file the host sends comes back to it with the same md5 both ways.
for i in 1 2 3 4 5 6 7 8 9 10; do [ -e /sys/class/net/eth0 ] && break; sleep 1; done
echo "driver: $(basename "$(readlink /sys/class/net/eth0/device/driver)")"
# A virtio device lists its negotiated feature bits, bit 0 first.
[ -e /sys/class/net/eth0/device/features ] && echo "features: $(cat /sys/class/net/eth0/device/features)"
ip link set eth0 up
ip addr add 10.0.2.15/24 dev eth0
for i in 1 2 3 4 5 6 7 8 9 10; do [ "$(cat /sys/class/net/eth0/carrier 2>/dev/null)" = 1 ] && break; sleep 1; done
echo "carrier: $(cat /sys/class/net/eth0/carrier)"
ping -c 3 -W 5 10.0.2.2 >/dev/null && echo "ping: answered"
# orva.offloads: the card's driver leaves its offloads off; netfeatures (from the host) turns
# them on before the transfer.
if grep -q orva.offloads /proc/cmdline; then
  nc 10.0.2.2 5559 </dev/null >/tmp/netfeatures && chmod +x /tmp/netfeatures && /tmp/netfeatures eth0
fi
nc 10.0.2.2 5555 </dev/null >/tmp/down
down=$(md5sum </tmp/down | cut -d' ' -f1)
host=$(nc 10.0.2.2 5557 </dev/null)
echo "downloaded $(wc -c </tmp/down) bytes"
[ -n "$host" ] && [ "$down" = "$host" ] && echo "download md5 matches"
nc 10.0.2.2 5556 </tmp/down >/dev/null
up=$(nc 10.0.2.2 5558 </dev/null)
[ "$up" = "$host" ] && echo "upload md5 matches"
echo "upload: $up"
