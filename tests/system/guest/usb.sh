# What the guest's USB drivers found behind the UHCI controller: every device in sysfs with its
# port path, class and ids, and the input devices the HID driver made. Enumeration runs in the
# background: wait for the three HID interfaces.
for i in $(seq 100); do
  [ "$(ls -d /sys/bus/usb/drivers/usbhid/*:* 2>/dev/null | wc -l)" -ge 3 ] && break
  sleep 0.2
done
for d in /sys/bus/usb/devices/*; do
  [ -f "$d/idVendor" ] || continue
  echo "usb $(basename "$d"): class $(cat "$d/bDeviceClass") id $(cat "$d/idVendor"):$(cat "$d/idProduct")" \
       "product $(cat "$d/product" 2>/dev/null)"
done
echo "hid interfaces: $(ls -d /sys/bus/usb/drivers/usbhid/*:* 2>/dev/null | wc -l)"
cat /proc/bus/input/devices
# One line per input device: its name, absolute axes and LEDs ("-" for none).
awk -F'[="]' '/^N:/ { name = $3 } /^B: ABS=/ { abs = $2 } /^B: LED=/ { led = $2 }
  /^$/ { if (name) print "input \"" name "\" abs " (abs ? abs : "-") " leds " (led ? led : "-"); name = abs = led = "" }' \
  /proc/bus/input/devices
