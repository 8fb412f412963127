# The frame buffer the kernel set up through the VGA BIOS's VBE services (vga=0x318): vesafb's
# report of the mode and the device it made, and text written to the console on the frame buffer.
dmesg | grep -m1 'vesafb: mode is'
dmesg | grep -m1 'vesafb: Truecolor'
dmesg | grep -m1 -A4 'vesafb: pmi: ports'
dmesg | grep -m1 'vesafb: framebuffer at'
dmesg | grep -m1 'fb0: VESA VGA frame buffer device'
echo "fb0: $(cat /sys/class/graphics/fb0/virtual_size) $(cat /sys/class/graphics/fb0/bits_per_pixel) bpp"
for i in 1 2 3 4 5 6 7 8; do
  echo "orva on the frame buffer console, line $i: the quick brown fox jumps over the lazy dog" >/dev/tty1
done
