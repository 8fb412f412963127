# The USB serial adapter of -usbdevice serial::tcp:... as ftdi_sio's /dev/ttyUSB0, raw at 9600
# baud: a line goes out to the host's listener (console-peer.py, which checks the bytes arrive
# unchanged) and the line the host sends back is read.
for i in $(seq 150); do [ -c /dev/ttyUSB0 ] && break; sleep 0.2; done
echo "driver: $(basename "$(readlink /sys/bus/usb-serial/devices/ttyUSB0/driver)")"
stty -F /dev/ttyUSB0 raw -echo 9600 || exit 1
echo "speed: $(stty -F /dev/ttyUSB0 speed)"
exec 3<>/dev/ttyUSB0
printf 'from the guest over ftdi_sio\n' >&3 && echo "ttyUSB0 written"
read -r line <&3
echo "ttyUSB0 read: $line"
