// Watchdogs: the registry of watchdog models, the action an expiry takes, the -watchdog selection
// that turns a model name into a "device" request, and the two models: the IB700 ISA watchdog (one
// reload register) and the i6300ESB PCI watchdog (two stages behind an unlock sequence; its stage-1
// interrupt is only reported, never delivered).
#pragma once

#include <cstdint>

#include "hw/core/isa.h"
#include "hw/pci/pci.h"

struct ClockTimer;

struct WatchdogModel {
    WatchdogModel *next;
    const char *wdt_name;
    const char *wdt_description;
};

enum WatchdogAction {
    WDT_RESET = 1,
    WDT_SHUTDOWN = 2,
    WDT_POWEROFF = 3,
    WDT_PAUSE = 4,
    WDT_DEBUG = 5,
    WDT_NONE = 6,
};

// watchdog.cpp
extern WatchdogAction watchdog_action;
void watchdog_register_model(WatchdogModel *model);
int watchdog_parse_action(const char *keyword);
int watchdog_model_select(const char *arg);
void watchdog_perform_action();

// ib700.cpp: "ib700", write-only ports 0x441 (disable) and 0x443 (enable with a time code).
struct IB700State {
    ISADeviceState dev;
    ClockTimer *timer;
};
ODEV_CHECK_EMBEDDED(IB700State, dev);
extern const StateDescription vmstate_ib700;

// i6300esb.cpp: "i6300esb", configuration registers 0x60 and 0x68 and a 16-byte memory BAR.
struct I6300State {
    PCIDevice dev;
    int32_t reboot_enabled;
    int32_t clock_scale;  // 0: 1 kHz, 1: 1 MHz
    int32_t int_type;
    int32_t free_run;
    int32_t locked;
    int32_t enabled;
    ClockTimer *timer;
    uint32_t timer1_preload;
    uint32_t timer2_preload;
    int32_t stage;
    int32_t unlock_state;
    int32_t previous_reboot_flag;
    // Whether the stage-1 message was printed since the watchdog was last enabled: a free-running
    // watchdog would otherwise print it at every period.
    int32_t stage1_reported;
    int io_slot;  // the BAR's I/O memory slot
};
ODEV_CHECK_EMBEDDED(I6300State, dev);
extern const StateDescription vmstate_i6300esb;

constexpr uint32_t I6300_MEM_SIZE = 16;
// Nanoseconds of one stage with that preload at that scale (ticks of the 33 MHz reference).
int64_t i6300esb_delay_ns(uint32_t preload, int clock_scale);
void i6300esb_restart_timer(I6300State *d, int stage);
