/* A boot option ROM: one image linked as offsets from its own start (it runs wherever the BIOS
   copies it, with CS at its segment), the header first. romsum.py fixes size and checksum. */
OUTPUT_ARCH(i386)
SECTIONS
{
  .text 0 : { KEEP(*(.header)) *(.text .text.*) *(.rodata .rodata.*) *(.data .data.*) *(.bss .bss.*) }
  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
}
