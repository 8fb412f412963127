# The Cirrus adapter under a kernel driver (cirrusfb or the DRM cirrus driver, whichever the test
# loads): the driver's report of the chip, the console fbcon moved onto its frame buffer, and 40
# lines written to that console (more than cirrusfb's 30 rows, so fbcon scrolls it with the
# bit-blt engine there).
dmesg | grep -m1 -E 'Cirrus Logic chipset|\[drm\] Initialized cirrus'
adapter="the Cirrus adapter"
. /tests/fb-console.sh
