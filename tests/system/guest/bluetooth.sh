# The USB Bluetooth dongle in front of the emulated controller, with the HID keyboard on its
# scatternet, as the guest's btusb driver and Bluetooth core find it: the dongle's ids, the
# interfaces btusb bound, the hci0 adapter in sysfs and what the kernel logged bringing it up.
for i in $(seq 150); do
  [ -e /sys/class/bluetooth/hci0 ] && break
  sleep 0.2
done
for d in /sys/bus/usb/devices/*; do
  [ -f "$d/idVendor" ] || continue
  echo "usb $(basename "$d"): class $(cat "$d/bDeviceClass") id $(cat "$d/idVendor"):$(cat "$d/idProduct")"
done
echo "btusb interfaces: $(ls -d /sys/bus/usb/drivers/btusb/*:* 2>/dev/null | wc -l)"
echo "adapters: $(ls /sys/class/bluetooth 2>/dev/null | tr '\n' ' ')"
# The core runs its init commands in the background: give them time to finish (or time out).
sleep 3
dmesg | grep -i -E "bluetooth|hci0|btusb" | sed 's/^\[[ 0-9.]*\] //'
