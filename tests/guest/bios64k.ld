/* A 64 KB flat BIOS image mapped at 0xf0000-0xfffff: code from the start, and the 16-byte
   .reset section at the reset vector 0xffff0 (the image's last paragraph). */
OUTPUT_ARCH(i386)
SECTIONS
{
  . = 0xf0000;
  .text : { *(.text.start) *(.text*) *(.rodata*) *(.data*) *(.bss*) }
  . = 0xffff0;
  .reset : { KEEP(*(.reset)) . = 0x10; }
  . = 0x100000;
  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
}
