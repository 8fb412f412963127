/* A 64 KB flat BIOS image, mapped by the board at 0xf0000-0xfffff. Addresses are offsets in the
   real-mode segment 0xf000 (what 16-bit code uses); 32-bit code adds 0xf0000 for linear addresses.
   Code starts at offset 0; the .reset section (16 bytes) sits at the reset vector 0xffff0. */
OUTPUT_ARCH(i386)
SECTIONS
{
  . = 0;
  .text : { *(.text.start) *(.text*) *(.rodata*) *(.data*) *(.bss*) }
  . = 0xfff0;
  .reset : { KEEP(*(.reset)) . = 0x10; }
  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
}
