// Direct kernel boot: a Linux kernel (boot protocol with or without a setup header) or a
// multiboot kernel with its modules, handed to the firmware through firmware-configuration
// keys together with the boot ROM that starts it.
#pragma once

#include <cstdint>

struct FirmwareConfigState;

// Where the multiboot information buffer goes in the guest, and its size.
constexpr uint32_t MULTIBOOT_INFO_ADDR = 0x9500;
constexpr uint32_t MULTIBOOT_INFO_SIZE = 0x500;

// ---- kernel-boot.cpp ----
// Loads the kernel (initrd: the initial RAM disk file, or for multiboot a comma-separated list
// of modules with their arguments; either may be null), stores its keys and appends the boot
// ROM's name to the option-ROM list. 0, or -1 after printing why (start-up then exits with 1).
int pc_kernel_load(FirmwareConfigState *fw_cfg, const char *kernel_filename, const char *initrd_filename,
                   const char *kernel_cmdline, uint64_t ram_limit);
