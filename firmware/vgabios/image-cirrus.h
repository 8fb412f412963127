/* What names the Cirrus image: the PCI adapter it belongs to and its texts. */
#define VGABIOS_VENDOR 0x1013
#define VGABIOS_DEVICE 0x00b8
#define VGABIOS_BANNER "orva Cirrus VGA BIOS\r\n"
#define VGABIOS_OEM "orva Cirrus VGA"
#define VGABIOS_PRODUCT "orva Cirrus CL-GD54xx adapter"
