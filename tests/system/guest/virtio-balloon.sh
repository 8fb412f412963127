# The virtio balloon found by the Debian kernel's driver: bound to the device on the virtio bus.
for i in 1 2 3 4 5; do ls /sys/bus/virtio/drivers/virtio_balloon/ 2>/dev/null | grep -q virtio && break; sleep 1; done
echo "balloon: $(ls /sys/bus/virtio/drivers/virtio_balloon/ | grep virtio)"
echo "device: $(cat /sys/bus/virtio/devices/virtio0/device)"
