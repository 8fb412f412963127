// The PIIX4 power-management function of the PCI PC: the ACPI PM1 registers and the 24-bit
// 3.579545 MHz PM timer with its overflow interrupt, the SCI, soft-off and suspend to RAM, the
// APM ports 0xb2/0xb3, the SMBus host controller whose bus carries the SPD EEPROMs, and the fixed
// ports through which the firmware's ACPI tables see PCI hot-plug and eject slots. General-purpose
// events other than PCI hot-plug, thermal and battery registers are not modelled.
#pragma once

#include <cstdint>

#include "hw/pci/pci.h"

struct ClockTimer;
struct i2c_bus;

constexpr uint16_t PIIX4_TMROF = 1 << 0;
constexpr uint16_t PIIX4_GBL = 1 << 5;
constexpr uint16_t PIIX4_PWRBTN = 1 << 8;
constexpr uint16_t PIIX4_RTC = 1 << 10;
constexpr uint16_t PIIX4_RSM = 1 << 15;
constexpr uint16_t PIIX4_SCI_EN = 1 << 0;
constexpr uint16_t PIIX4_SLP_EN = 1 << 13;
constexpr uint32_t PIIX4_PM_FREQ = 3579545;
constexpr uint32_t PIIX4_GPE_BASE = 0xafe0;
constexpr uint32_t PIIX4_PCI_SLOTS_BASE = 0xae00;  // "up", "down", then the eject port
constexpr uint32_t PIIX4_SMBUS_BLOCK_MAX = 32;

// PCI hot-plug events: the GPE block and the slots that changed (not saved).
struct Piix4Hotplug {
    uint16_t gpe_sts;
    uint16_t gpe_en;
    uint32_t up;
    uint32_t down;
    PCIBusState *bus;
};

struct Piix4PmState {
    PCIDevice dev;
    uint16_t pmsts;
    uint16_t pmen;
    uint16_t pmcntrl;
    uint8_t apmc;
    uint8_t apms;
    ClockTimer *tmr_timer;
    int64_t tmr_overflow_time;  // PM-timer value at which TMROF is set

    uint8_t smb_stat;
    uint8_t smb_ctl;
    uint8_t smb_cmd;
    uint8_t smb_addr;
    uint8_t smb_data0;
    uint8_t smb_data1;
    uint8_t smb_data[PIIX4_SMBUS_BLOCK_MAX];
    uint8_t smb_index;

    i2c_bus *smbus;
    IrqLine *irq;  // the SCI
    IrqLine **powerdown;  // what a served power-down request raises
    Piix4Hotplug hotplug;
};
ODEV_CHECK_EMBEDDED(Piix4PmState, dev);

// The power-management function piix4_pm_create made; none before.
extern Piix4PmState *piix4_pm;

// piix4.cpp
i2c_bus *piix4_pm_create(PCIBusState *bus, int devfn, uint32_t smb_io_base, IrqLine *sci_irq);
void piix4_hotplug_create(PCIBusState *bus);
int piix4_device_hotplug(PCIDevice *dev, int state);
// The power-down request: the power button when the guest enabled it, else a shutdown.
void piix4_powerdown(void *opaque, int irq, int level);
// The full-width PM timer (ticks of 3.579545 MHz since the virtual clock's start).
int64_t piix4_pm_timer_ticks();
