# The standard VGA under the kernel's DRM driver for it: what the driver found, the console fbcon
# moved onto its frame buffer, and 40 lines written to that console.
dmesg | grep -m1 '\[drm\] Found bochs VGA'
dmesg | grep -m1 '\[drm\] Framebuffer size'
dmesg | grep -m1 '\[drm\] Initialized bochs-drm'
adapter="the standard VGA"
. /tests/fb-console.sh
