// The MC146818 real-time clock with 128 bytes of CMOS RAM ("mc146818rtc", ports 0x70/0x71, ISA
// IRQ 8): calendar time in a broken-down record advanced once a second on the RTC clock, BCD or
// binary and 12- or 24-hour registers, periodic, alarm and update-ended interrupts, and the
// optional drift fix that re-injects periodic interrupts the guest did not take. The daylight
// saving bit is stored only.
#pragma once

#include <cstdint>
#include <ctime>

#include "hw/core/isa.h"

struct ClockTimer;

enum : int {
    RTC_SECONDS = 0,
    RTC_SECONDS_ALARM = 1,
    RTC_MINUTES = 2,
    RTC_MINUTES_ALARM = 3,
    RTC_HOURS = 4,
    RTC_HOURS_ALARM = 5,
    RTC_DAY_OF_WEEK = 6,
    RTC_DAY_OF_MONTH = 7,
    RTC_MONTH = 8,
    RTC_YEAR = 9,
    RTC_REG_A = 10,
    RTC_REG_B = 11,
    RTC_REG_C = 12,
    RTC_REG_D = 13,
};

constexpr uint8_t REG_A_UIP = 0x80;
constexpr uint8_t REG_B_SET = 0x80, REG_B_PIE = 0x40, REG_B_AIE = 0x20, REG_B_UIE = 0x10;
constexpr uint8_t REG_B_SQWE = 0x08, REG_B_DM = 0x04, REG_B_24H = 0x02;
constexpr uint8_t REG_C_IRQF = 0x80, REG_C_PF = 0x40, REG_C_AF = 0x20, REG_C_UF = 0x10;

struct RtcState {
    ISADeviceState dev;
    uint8_t cmos_data[128];
    uint8_t cmos_index;
    struct tm current_tm;
    int32_t base_year;
    IrqLine *irq;
    IrqLine *sqw_irq;  // none on the PC
    ClockTimer *periodic_timer;
    ClockTimer *second_timer;
    ClockTimer *second_timer2;
    ClockTimer *coalesced_timer;  // only with the drift fix
    int64_t next_periodic_time;
    int64_t next_second_time;
    uint32_t irq_coalesced;
    uint32_t period;              // in 32768 Hz cycles
    uint32_t reinject_on_ack_count;
};
ODEV_CHECK_EMBEDDED(RtcState, dev);

// ---- mc146818rtc.cpp ----
RtcState *rtc_create(int base_year);
void rtc_cmos_write(RtcState *s, int index, int value);
void rtc_set_date(RtcState *s, const struct tm *tm);
