/* The CPU benchmark's 64 KB BIOS image: the start code at offset 0 of segment 0xf000, the C code
   stored after it and run from RAM at 0x10000 (below 1 MB, so the A20 gate does not matter),
   the reset vector at 0xfff0. */
OUTPUT_ARCH(i386)
ENTRY(start)
SECTIONS
{
  . = 0;
  .start : { *(.text.start) }
  __payload_load = ALIGN(16);
  .payload 0x10000 : AT(__payload_load) { *(.text*) *(.rodata*) *(.data*) }
  __payload_start = ADDR(.payload);
  __payload_size = SIZEOF(.payload);
  .bss (NOLOAD) : { __bss_start = .; *(.bss*) *(COMMON) __bss_end = .; }
  .reset 0xfff0 : AT(0xfff0) { KEEP(*(.reset)) . = 0x10; }
  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) }
}
