/* The VGA BIOS: one image linked as offsets from its own start (it runs at 0xc0000 with CS at
   its segment), the header first. romsum.py fixes the size, the PCI image length and the checksum. */
OUTPUT_ARCH(i386)
SECTIONS
{
  .text 0 : { KEEP(*(.header)) *(.text .text.*) *(.rodata .rodata.*) *(.data .data.*) *(.bss .bss.*) }
  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
}
