/* The diskette services: INT 13h for drives 0 and 1 and the diskette parameter table. */
#include "bios.h"

/* The 1.44 MB drive's parameters (specify bytes, motor wait, sector size, sectors a track, gap,
   data length, format gap and filler, head settle, motor start). */
__attribute__((section(".text16"), used)) const uint8_t diskette_params[] = {
    0xaf, 0x02, 0x25, 0x02, 18, 0x1b, 0xff, 0x6c, 0xf6, 0x0f, 0x08,
};

void floppy_setup(void)
{
}

void floppy_int13(struct bregs *r)
{
    fail_ah(r, 0x01);
}
