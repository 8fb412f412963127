// Writes the seed corpus of the board harness: what firmware and an operating system do with
// the board's own devices (the RTC's periodic and alarm interrupts and CMOS bytes, the firmware
// configuration items, the HPET's timers in both routings, the I/O APIC's redirection table,
// the local APIC's timer, IPIs and MSI messages, the PIT and the PICs), in the harness's action
// encoding with the devices' register names. Usage: make_board_seeds CORPUS_DIR.
#include <cstdint>
#include <string>

#include "guest_board.h"
#include "hw/fw_cfg.h"
#include "hw/pc/hpet.h"
#include "hw/pc/mc146818rtc.h"
#include "seeds.h"

using fuzzboard::ActionWriter;

namespace {

// Regions of the board harness.
enum : int { RTC = 0, FW_CFG = 1, HPET = 2, IOAPIC = 3, LAPIC = 4, PIT = 5, PIC1 = 6, PIC2 = 7, ELCR = 8, PORT_61 = 9 };

void cmos(ActionWriter &w, uint32_t index, uint32_t value) { w.write(RTC, 0, index, 1), w.write(RTC, 1, value, 1); }
void cmos_read(ActionWriter &w, uint32_t index) { w.write(RTC, 0, index, 1), w.read(RTC, 1, 1); }

void rtc_seed(const std::string &dir)
{
    ActionWriter w;
    for (uint32_t r : {RTC_SECONDS, RTC_MINUTES, RTC_HOURS, RTC_DAY_OF_MONTH, RTC_MONTH, RTC_YEAR, RTC_REG_A, RTC_REG_D})
        cmos_read(w, r);
    cmos(w, RTC_REG_A, 0x26);            // 32 kHz base, 1024 Hz periodic rate
    cmos(w, RTC_SECONDS_ALARM, 0xff);    // alarm every second
    cmos(w, RTC_MINUTES_ALARM, 0xff), cmos(w, RTC_HOURS_ALARM, 0xff);
    cmos(w, RTC_REG_B, 0x72);            // periodic, alarm and update interrupts, 24 hours
    for (int i = 0; i < 8; i++)
        w.time(255), cmos_read(w, RTC_REG_C);
    cmos(w, RTC_REG_B, 0x86);            // set the clock: binary, 24 hours
    cmos(w, RTC_SECONDS, 59), cmos(w, RTC_MINUTES, 59), cmos(w, RTC_HOURS, 23);
    cmos(w, RTC_REG_B, 0x06);
    w.time(255);
    for (uint32_t index : {0x0eu, 0x10u, 0x2eu, 0x7fu, 0x80u, 0xffu})
        cmos(w, index, 0x5a), cmos_read(w, index);
    write_seed(dir, "rtc", w.bytes);
}

void fw_cfg_seed(const std::string &dir)
{
    ActionWriter w;
    for (uint32_t key : {uint32_t(FW_CFG_SIGNATURE), uint32_t(FW_CFG_ID), uint32_t(FW_CFG_RAM_SIZE),
                         uint32_t(FW_CFG_FILE_DIR), uint32_t(FW_CFG_ARCH_LOCAL), uint32_t(FW_CFG_ARCH_LOCAL | 2),
                         uint32_t(FW_CFG_MAX_ENTRY), 0xffffu}) {
        w.write(FW_CFG, 0, key, 2);
        for (int i = 0; i < 8; i++)
            w.read(FW_CFG, 1, 1);
    }
    w.write(FW_CFG, 0, FW_CFG_WRITE_CHANNEL | FW_CFG_BOOT_MENU, 2);
    w.write(FW_CFG, 1, 1, 1), w.write(FW_CFG, 1, 0, 1);
    write_seed(dir, "fw-cfg", w.bytes);
}

uint32_t timer_reg(uint32_t n, uint32_t reg) { return 0x100 + 0x20 * n + reg; }

void hpet_seed(const std::string &dir, bool legacy, bool periodic32)
{
    ActionWriter w;
    w.read(HPET, 0x000), w.read(HPET, 0x004);
    for (uint32_t n = 0; n < 3; n++) {
        uint32_t config = HPET_TN_ENABLE | (n + 2) << 9;
        if (periodic32 && n == 0)
            config |= HPET_TN_PERIODIC | HPET_TN_SETVAL | HPET_TN_32BIT;
        w.write(HPET, timer_reg(n, 0x00), config);
        w.write(HPET, timer_reg(n, 0x08), 5000 * (n + 1));
        w.write(HPET, timer_reg(n, 0x0c), 0);
    }
    w.write(HPET, 0x010, legacy ? 3 : 1);
    for (int i = 0; i < 6; i++)
        w.time(255), w.read(HPET, 0x0f0), w.read(HPET, 0x020);
    w.write(HPET, 0x010, 0);
    w.write(HPET, 0x0f0, 0xfffffff0), w.write(HPET, 0x0f4, 0);
    w.write(HPET, 0x010, 1);
    w.time(10);
    w.read(HPET, 0x160);
    write_seed(dir, std::string("hpet") + (legacy ? "-legacy" : "") + (periodic32 ? "-periodic32" : ""), w.bytes);
}

void apic_seed(const std::string &dir)
{
    ActionWriter w;
    // The I/O APIC: identity and version, then pins 2 and 8 to vector 0x30 and 0x38.
    for (uint32_t index : {0u, 1u, 2u, 0x10u, 0x11u, 0x3fu, 0x40u}) {
        w.write(IOAPIC, 0x00, index);
        w.read(IOAPIC, 0x10);
    }
    for (uint32_t pin : {2u, 8u, 23u}) {
        w.write(IOAPIC, 0x00, 0x10 + 2 * pin), w.write(IOAPIC, 0x10, 0x30 + pin);
        w.write(IOAPIC, 0x00, 0x11 + 2 * pin), w.write(IOAPIC, 0x10, 0);
    }
    w.write(IOAPIC, 0x00, 0x10 + 2 * 5), w.write(IOAPIC, 0x10, 0x8000 | 0x45);  // level-triggered
    // The local APIC: enabled, its timer periodic, an IPI to itself, EOIs.
    w.read(LAPIC, 0x20), w.read(LAPIC, 0x30);
    w.write(LAPIC, 0xf0, 0x1ff);
    w.write(LAPIC, 0x80, 0x00);
    w.write(LAPIC, 0x3e0, 0x0b);
    w.write(LAPIC, 0x320, 0x20000 | 0x40);
    w.write(LAPIC, 0x380, 100000);
    w.time(200), w.read(LAPIC, 0x390), w.read(LAPIC, 0x200);
    w.write(LAPIC, 0x310, 0), w.write(LAPIC, 0x300, 0x40000 | 0x50);  // self, fixed, vector 0x50
    w.read(LAPIC, 0x100), w.write(LAPIC, 0xb0, 0), w.write(LAPIC, 0xb0, 0);
    w.write(LAPIC, 0x350, 0x700), w.write(LAPIC, 0x360, 0x400);  // LINT0 ExtINT, LINT1 NMI
    w.write(LAPIC, 0x0d0, 0x01000000), w.write(LAPIC, 0x0e0, 0xffffffff);
    w.write(LAPIC, 0x1000, 0x4031);  // an MSI message to APIC 0, vector 0x31
    w.write(LAPIC, 0x300, 0xc4500);  // INIT to all but itself
    write_seed(dir, "apic", w.bytes);
}

// A periodic local APIC timer of initial count 1 at divide-by-1 (a 2 ns period) left running
// while time passes: each expiry must not replay every period the clock passed.
void apic_timer_storm_regression(const std::string &dir)
{
    ActionWriter w;
    w.write(LAPIC, 0xf0, 0x1ff);
    w.write(LAPIC, 0x3e0, 0x0b);
    w.write(LAPIC, 0x320, 0x20000 | 0x40);
    w.write(LAPIC, 0x380, 1);
    for (int i = 0; i < 16; i++)
        w.time(255);
    write_seed(dir, "regress-apic-timer-storm", w.bytes);
}

void pit_pic_seed(const std::string &dir)
{
    ActionWriter w;
    // Both PICs initialised as the firmware does, then the PIT's channel 0 at 1 kHz and
    // channel 2 as the speaker's tone.
    w.write(PIC1, 0, 0x11, 1), w.write(PIC1, 1, 0x08, 1), w.write(PIC1, 1, 0x04, 1), w.write(PIC1, 1, 0x01, 1);
    w.write(PIC2, 0, 0x11, 1), w.write(PIC2, 1, 0x70, 1), w.write(PIC2, 1, 0x02, 1), w.write(PIC2, 1, 0x01, 1);
    w.write(PIC1, 1, 0xfa, 1), w.write(PIC2, 1, 0xfe, 1);
    w.write(ELCR, 1, 0x0e, 1);
    w.write(PIT, 3, 0x34, 1), w.write(PIT, 0, 0xa9, 1), w.write(PIT, 0, 0x04, 1);
    w.write(PIT, 3, 0xb6, 1), w.write(PIT, 2, 0x00, 1), w.write(PIT, 2, 0x10, 1);
    w.write(PORT_61, 0, 0x03, 1);
    for (int i = 0; i < 4; i++) {
        w.time(40);
        w.write(PIT, 3, 0x00, 1), w.read(PIT, 0, 1), w.read(PIT, 0, 1);
        w.write(PIC1, 0, 0x0a, 1), w.read(PIC1, 0, 1), w.write(PIC1, 0, 0x0c, 1), w.read(PIC1, 0, 1);
        w.write(PIC1, 0, 0x20, 1);
    }
    w.write(PIT, 3, 0xe2, 1), w.read(PIT, 0, 1);  // read-back of channel 0's status
    write_seed(dir, "pit-pic", w.bytes);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return seeds::usage("make_board_seeds CORPUS_DIR");
    std::string dir = std::string(argv[1]) + "/board";
    rtc_seed(dir);
    fw_cfg_seed(dir);
    hpet_seed(dir, false, false);
    hpet_seed(dir, true, true);
    apic_seed(dir);
    pit_pic_seed(dir);
    apic_timer_storm_regression(dir);
    return 0;
}
