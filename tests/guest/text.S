/* 80x25 text in CELL-dot cells (CELL from the build): two fonts written into plane 2 (font 0
   glyph line l of character c is (37c XOR 11l) & 0xff, font 1 the same XOR 0x5a; SR3 puts font
   1 in the second 32 KB block for attribute bit 3), cell i holding character 3i and attribute
   7i + 1, line graphics on, and the cursor on lines 13-14 of cell 291. */
#include "guest.h"
#include "vga-guest.h"
#include "vga-text.h"

    display_program_start
    text_scene32
    display_program_end done_text

    text_scene_tables

done_text:
    .asciz "text: screen filled\n"
