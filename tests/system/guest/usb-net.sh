# The USB network adapter of -usbdevice net on the user-mode stack: the kernel takes its CDC
# Ethernet configuration (cdc_ether), udhcpc gets a lease from the stack and its address answers
# pings; then configuration 2 is chosen through sysfs, rndis_host binds, and the same again.
usbdev=/sys/bus/usb/devices/1-1
cat >/tmp/dhcp.sh <<'SCRIPT'
#!/bin/sh
[ "$1" = bound ] || exit 0
echo "$ip/$subnet router ${router:-none}" >/tmp/lease
ip addr add "$ip/24" dev "$interface"
exit 0
SCRIPT
chmod +x /tmp/dhcp.sh
netif() {
  for n in /sys/class/net/*; do
    [ "$(basename "$(readlink "$n/device/driver" 2>/dev/null)")" = "$1" ] && { basename "$n"; return; }
  done
}
up() {
  for i in $(seq 150); do if=$(netif "$1"); [ -n "$if" ] && break; sleep 0.2; done
  [ -n "$if" ] || { echo "$1: no interface"; return 1; }
  echo "$1: config $(cat $usbdev/bConfigurationValue) interface $if"
  ip link set "$if" up
  rm -f /tmp/lease
  udhcpc -i "$if" -s /tmp/dhcp.sh -q -n -t 5 -T 2 >/tmp/udhcpc.log 2>&1 || { echo "udhcpc failed:"; cat /tmp/udhcpc.log; }
  echo "$1: lease $(cat /tmp/lease 2>/dev/null)"
  ping -c 3 -W 5 10.0.2.2 >/dev/null && echo "$1: ping answered"
  ip addr flush dev "$if"
  ip link set "$if" down
}
up cdc_ether
echo 2 >$usbdev/bConfigurationValue
up rndis_host
