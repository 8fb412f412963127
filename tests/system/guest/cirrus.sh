# The Cirrus adapter under a kernel driver (cirrusfb or the DRM cirrus driver, whichever the test
# loads): the driver's report of the chip, the console fbcon moved onto its frame buffer, and 40
# lines written to that console (more than cirrusfb's 30 rows, so fbcon scrolls it with the
# bit-blt engine there).
dmesg | grep -m1 -E 'Cirrus Logic chipset|\[drm\] Initialized cirrus'
dmesg | grep -m1 'Console: switching to .* frame buffer device'
echo "fb0: $(cat /proc/fb) $(cat /sys/class/graphics/fb0/virtual_size) $(cat /sys/class/graphics/fb0/bits_per_pixel) bpp"
i=1
while [ $i -le 40 ]; do
  echo "orva on the Cirrus adapter, line $i: the quick brown fox jumps over the lazy dog" >/dev/tty1
  i=$((i + 1))
done
