# Shared by the display tests: the frame buffer the console moved onto, then 40 lines written to
# that console (more rows than the smaller modes have, so fbcon scrolls), each naming $adapter.
dmesg | grep -m1 'Console: switching to .* frame buffer device'
echo "fb0: $(cat /proc/fb) $(cat /sys/class/graphics/fb0/virtual_size) $(cat /sys/class/graphics/fb0/bits_per_pixel) bpp"
i=1
while [ $i -le 40 ]; do
  echo "orva on $adapter, line $i: the quick brown fox jumps over the lazy dog" >/dev/tty1
  i=$((i + 1))
done
