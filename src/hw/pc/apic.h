// The local APIC of each CPU (xAPIC-style, version 0x11): the 1 MB window at 0xfee00000 where
// 32-bit accesses reach the executing CPU's APIC and other writes are MSI messages, 256-bit IRR,
// ISR and TMR, task and processor priority, six LVT entries, the one-shot or periodic timer on
// the virtual clock, IPIs with physical and logical destinations and shorthands, and INIT and
// start-up handling for the CPU core. Lowest-priority delivery picks the lowest-numbered APIC
// (no arbitration); EOIs are not forwarded to the I/O APIC.
#pragma once

#include <cstdint>

#include "hw/core/odev.h"

struct ClockTimer;
struct X86CPUState;

constexpr uint64_t APIC_WINDOW_BASE = 0xfee00000;
constexpr uint32_t APIC_WINDOW_SIZE = 0x100000;
constexpr int MAX_APICS = 255;
constexpr uint32_t MSR_IA32_APICBASE_BSP = 1u << 8, MSR_IA32_APICBASE_ENABLE = 1u << 11;
constexpr uint32_t APIC_SV_ENABLE = 1u << 8;
constexpr uint32_t APIC_LVT_MASKED = 1u << 16, APIC_LVT_LEVEL_TRIGGER = 1u << 15, APIC_LVT_TIMER_PERIODIC = 1u << 17;
enum : int { APIC_LVT_TIMER = 0, APIC_LVT_THERMAL = 1, APIC_LVT_PERFORM = 2, APIC_LVT_LINT0 = 3, APIC_LVT_LINT1 = 4,
             APIC_LVT_ERROR = 5, APIC_LVT_NB = 6 };
enum : int { APIC_DM_FIXED = 0, APIC_DM_LOWPRI = 1, APIC_DM_SMI = 2, APIC_DM_NMI = 4, APIC_DM_INIT = 5,
             APIC_DM_SIPI = 6, APIC_DM_EXTINT = 7 };

struct ApicState {
    DeviceState dev;  // the CPU's link (apic_dev) refers to it; the APIC sits on no bus
    X86CPUState *cpu;
    uint32_t apicbase;
    uint8_t id;
    uint8_t arb_id;
    uint8_t tpr;
    uint32_t spurious_vec;
    uint8_t log_dest;
    uint8_t dest_mode;
    uint32_t isr[8];
    uint32_t tmr[8];
    uint32_t irr[8];
    uint32_t lvt[APIC_LVT_NB];
    uint32_t esr;
    uint32_t icr[2];
    uint32_t divide_conf;
    int32_t count_shift;
    uint32_t initial_count;
    int64_t initial_count_load_time;
    int64_t next_time;
    ClockTimer *timer;
    int idx;               // in the table of local APICs, creation order (the start-up vector
                           // is kept in the CPU's sipi_vector)
    int wait_for_sipi;
};
ODEV_CHECK_EMBEDDED(ApicState, dev);

// msix_available (hw/pci/msix.h) is set when a local APIC exists: PCI functions may then offer MSI-X.

// ---- apic.cpp ----
// -1 when 255 APICs exist.
int apic_create(X86CPUState *cpu);
ApicState *apic_of(X86CPUState *cpu);
ApicState *apic_by_index(int idx);
void apic_reset(void *apic);

// CPU core: INIT, the start-up IPI, the base MSR and CR8.
void apic_reset_for_init(X86CPUState *cpu);
void apic_startup_ipi(X86CPUState *cpu);
uint64_t cpu_apic_base(X86CPUState *cpu);
void cpu_apic_set_base(X86CPUState *cpu, uint64_t value);
uint32_t cpu_apic_tpr(X86CPUState *cpu);
void cpu_apic_set_tpr(X86CPUState *cpu, uint32_t value);
// Interrupt acknowledge: the vector taken from IRR into ISR (or the spurious vector), -1 when
// the APIC has nothing to give.
int apic_next_vector(X86CPUState *cpu);

// Board: -1 without an APIC, 1 when PIC interrupts reach the CPU through it, else 0.
int apic_accept_pic_interrupt(X86CPUState *cpu);
void apic_deliver_pic_interrupt(X86CPUState *cpu, int level);

// The APIC bus, as the I/O APIC and MSI messages use it.
void apic_deliver_irq(uint8_t dest, uint8_t dest_mode, uint8_t delivery_mode, uint8_t vector, uint8_t polarity,
                      uint8_t trigger_mode);

// Counts interrupts that found their IRR bit clear (the RTC's drift fix asks around each raise).
void apic_irq_delivered_reset();
int apic_irq_delivered_get();
