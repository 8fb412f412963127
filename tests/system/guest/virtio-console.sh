# The virtio console of -virtioconsole as the guest's hvc0: the driver binds and output is taken.
for i in 1 2 3 4 5 6 7 8 9 10; do [ -c /dev/hvc0 ] && break; sleep 1; done
echo "bound: $(ls /sys/bus/virtio/drivers/virtio_console/ | grep virtio)"
echo "from the guest" > /dev/hvc0 && echo "hvc0 written"
