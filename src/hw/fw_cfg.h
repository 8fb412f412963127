// The firmware configuration interface: a key/value device through which the guest firmware
// reads machine settings and files (selector register, then data bytes one at a time), and
// writes to items that have a write callback. Keys: bits 0-13 the item index (below 48), bit 14
// the write direction, bit 15 the architecture table; 0xffff selects nothing.
#pragma once

#include <cstdint>

constexpr uint16_t FW_CFG_SIGNATURE = 0x00;
constexpr uint16_t FW_CFG_ID = 0x01;
constexpr uint16_t FW_CFG_UUID = 0x02;
constexpr uint16_t FW_CFG_RAM_SIZE = 0x03;
constexpr uint16_t FW_CFG_NOGRAPHIC = 0x04;
constexpr uint16_t FW_CFG_NB_CPUS = 0x05;
constexpr uint16_t FW_CFG_MACHINE_ID = 0x06;
constexpr uint16_t FW_CFG_KERNEL_ADDR = 0x07;
constexpr uint16_t FW_CFG_KERNEL_SIZE = 0x08;
constexpr uint16_t FW_CFG_KERNEL_CMDLINE = 0x09;
constexpr uint16_t FW_CFG_INITRD_ADDR = 0x0a;
constexpr uint16_t FW_CFG_INITRD_SIZE = 0x0b;
constexpr uint16_t FW_CFG_BOOT_DEVICE = 0x0c;
constexpr uint16_t FW_CFG_NUMA = 0x0d;
constexpr uint16_t FW_CFG_BOOT_MENU = 0x0e;
constexpr uint16_t FW_CFG_MAX_CPUS = 0x0f;
constexpr uint16_t FW_CFG_KERNEL_ENTRY = 0x10;
constexpr uint16_t FW_CFG_KERNEL_DATA = 0x11;
constexpr uint16_t FW_CFG_INITRD_DATA = 0x12;
constexpr uint16_t FW_CFG_CMDLINE_ADDR = 0x13;
constexpr uint16_t FW_CFG_CMDLINE_SIZE = 0x14;
constexpr uint16_t FW_CFG_CMDLINE_DATA = 0x15;
constexpr uint16_t FW_CFG_SETUP_ADDR = 0x16;
constexpr uint16_t FW_CFG_SETUP_SIZE = 0x17;
constexpr uint16_t FW_CFG_SETUP_DATA = 0x18;
constexpr uint16_t FW_CFG_FILE_DIR = 0x19;
constexpr uint16_t FW_CFG_FILE_FIRST = 0x20;
constexpr int FW_CFG_FILE_SLOTS = 0x10;
constexpr int FW_CFG_MAX_ENTRY = FW_CFG_FILE_FIRST + FW_CFG_FILE_SLOTS;  // 48
constexpr uint16_t FW_CFG_WRITE_CHANNEL = 0x4000;
constexpr uint16_t FW_CFG_ARCH_LOCAL = 0x8000;
constexpr uint16_t FW_CFG_ENTRY_MASK = static_cast<uint16_t>(~(FW_CFG_WRITE_CHANNEL | FW_CFG_ARCH_LOCAL));
constexpr uint16_t FW_CFG_INVALID = 0xffff;

constexpr int FW_CFG_FILE_NAME_SIZE = 56;
constexpr int FW_CFG_DIR_SIZE = 4 + 64 * FW_CFG_FILE_SLOTS;  // 1028

using FwCfgCallback = void (*)(void *opaque, uint8_t *data);

struct FwCfgEntry {
    uint32_t len;
    uint8_t *data;  // owned by whoever stored it
    void *callback_opaque;
    FwCfgCallback callback;
};

struct FirmwareConfigState {
    FwCfgEntry entries[2][FW_CFG_MAX_ENTRY];  // generic, architecture
    uint8_t *files;                           // the file directory, once a file was added
    uint16_t cur_entry;
    uint32_t cur_offset;
};

// fw_cfg.cpp
// Registers the registers given (non-zero), fills the machine items, the saved state "fw_cfg"
// and the reset handler.
FirmwareConfigState *fw_cfg_create(uint32_t select_port, uint32_t data_port, uint64_t select_addr,
                                   uint64_t data_addr);
int fw_cfg_store_bytes(FirmwareConfigState *s, uint16_t key, uint8_t *data, uint32_t len);
int fw_cfg_store_u16(FirmwareConfigState *s, uint16_t key, uint16_t value);
int fw_cfg_store_u32(FirmwareConfigState *s, uint16_t key, uint32_t value);
int fw_cfg_store_u64(FirmwareConfigState *s, uint16_t key, uint64_t value);
int fw_cfg_store_callback(FirmwareConfigState *s, uint16_t key, FwCfgCallback callback, void *opaque,
                          uint8_t *data, uint32_t len);
int fw_cfg_add_file(FirmwareConfigState *s, const char *dir, const char *filename, uint8_t *data, uint32_t len);
void fw_cfg_reset(void *opaque);
// The register operations behind the ports and memory regions.
void fw_cfg_select(FirmwareConfigState *s, uint16_t key);
uint8_t fw_cfg_read(FirmwareConfigState *s);
void fw_cfg_write(FirmwareConfigState *s, uint8_t value);
