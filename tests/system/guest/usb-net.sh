# The USB network adapter of -usbdevice net on the user-mode stack: the kernel takes its CDC
# Ethernet configuration (cdc_ether) and reaches the stack's address; then configuration 2 is
# chosen through sysfs, rndis_host binds, and the stack answers again.
usbdev=/sys/bus/usb/devices/1-1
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
  ip addr add 10.0.2.15/24 dev "$if"
  ping -c 3 -W 5 10.0.2.2 >/dev/null && echo "$1: ping answered"
  ip addr flush dev "$if"
  ip link set "$if" down
}
up cdc_ether
echo 2 >$usbdev/bConfigurationValue
up rndis_host
