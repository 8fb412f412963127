/* What names the standard image: the PCI adapter it belongs to and its texts. */
#define VGABIOS_VENDOR 0x1234
#define VGABIOS_DEVICE 0x1111
#define VGABIOS_BANNER "orva VGA BIOS\r\n"
#define VGABIOS_OEM "orva VGA"
#define VGABIOS_PRODUCT "orva VGA adapter"
