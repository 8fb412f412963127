# The virtio console of -virtioconsole as the guest's hvc0: the driver binds, a line goes out to
# the host's UNIX socket (console-peer.py) and the line the host sends back is read.
for i in 1 2 3 4 5 6 7 8 9 10; do [ -c /dev/hvc0 ] && break; sleep 1; done
echo "bound: $(ls /sys/bus/virtio/drivers/virtio_console/ | grep virtio)"
stty -F /dev/hvc0 -echo 2>/dev/null
exec 3<>/dev/hvc0
echo "from the guest" >&3 && echo "hvc0 written"
read -r line <&3
echo "hvc0 read: $line"
