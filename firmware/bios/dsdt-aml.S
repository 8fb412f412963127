/* The DSDT as iasl compiled it at build time (dsdt.aml in the firmware build directory). */
    .section .rodata
    .globl dsdt_aml_code, dsdt_aml_end
    .p2align 4
dsdt_aml_code:
    .incbin "dsdt.aml"
dsdt_aml_end:
