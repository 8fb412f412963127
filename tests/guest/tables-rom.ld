/* The tables option ROM: linked at 1 MB, where its entry copies it before running the C part. */
OUTPUT_ARCH(i386)
SECTIONS
{
  . = 0x100000;
  .text : { *(.text.start) *(.text*) *(.rodata*) *(.data*) }
  rom_image_end = .;
  .bss : { bss_start = .; *(.bss*) *(COMMON) bss_end = .; }
  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
}
