/* The 128 KB BIOS image as the board maps it at 0xe0000-0xfffff (and at the top of 4 GB).
   32-bit POST and service code runs at its linear addresses in the E segment; real-mode code
   fills the F segment and is linked as offsets in segment 0xf000, with the F-segment table space
   after it and the reset vector at 0xffff0. POST's work memory (.bss) lies in low RAM. */
OUTPUT_ARCH(i386)
ENTRY(reset_vector)
SECTIONS
{
  .text32 0xe0000 : AT(0xe0000) {
    KEEP(*(.text32.start))
    *(.text .text.*)
    *(.rodata .rodata.*)
  }
  .data32 : { *(.data .data.*) }
  ASSERT(SIZEOF(.data32) == 0, "the BIOS may not have initialised writable data: it runs from ROM")
  ASSERT(. <= 0xf0000, "32-bit code overflows the E segment")

  .text16 0 : AT(0xf0000) {
    *(.text16 .text16.*)
    . = ALIGN(16);
    fseg_space_start = .;
    . += 0x2000;
    fseg_space_end = .;
  }
  ASSERT(. <= 0xfff0, "real-mode code overflows the F segment")
  .reset 0xfff0 : AT(0xffff0) { KEEP(*(.reset)) . = 0x10; }

  .bss 0x10000 (NOLOAD) : { bss_start = .; *(.bss .bss.*) *(COMMON) bss_end = .; }
  ASSERT(. <= 0x20000, "POST work memory overlaps the shadowing buffer")
  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
}
