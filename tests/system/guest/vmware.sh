# The VMware SVGA II adapter under the kernel: its PCI identity and BARs as the PCI core sized
# them, then what the vmwgfx driver read from it before it refused the adapter (this driver
# asks for a pitch lock, which the adapter does not offer).
d=/sys/bus/pci/devices/0000:00:02.0
echo "svga: $(cat $d/vendor) $(cat $d/device) $(cat $d/subsystem_vendor) $(cat $d/subsystem_device) $(cat $d/class)"
n=0
head -3 $d/resource | while read start end flags; do
  echo "bar $n: $((end - start + 1)) bytes, flags $flags"
  n=$((n + 1))
done
dmesg | grep -E 'vmwgfx .*\[drm\] (FIFO at|VRAM at|Running on|Capabilities|Maximum display)'
dmesg | grep -m1 'Hardware has no pitchlock'
dmesg | grep -m1 'vmwgfx: probe of'
