// The PIIX4 power-management function on the "pc" board, through its configuration space and
// ports: the PM1 registers with the PM timer, TMROF and the SCI on IRQ 9, the sleep states, the
// APM ports, every SMBus protocol against the board's SPD EEPROMs, PCI hot-plug and eject, and
// the saved state.
#include <gtest/gtest.h>

#include <cstring>

#include "board_child.h"
#include "core/settings.h"
#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "hw/core/i2c.h"
#include "hw/pc/i8259.h"
#include "hw/pc/mc146818rtc.h"
#include "hw/pc/piix4.h"
#include "hw/pc/smbus-eeprom.h"
#include "pc_test_util.h"
#include "pci_test_util.h"

using namespace boardchild;

namespace {

using Piix4 = boardchild::FreshBoardChild;

constexpr int PM_SLOT = 1, PM_FN = 3;
constexpr uint32_t PM_BASE = 0xb000;
constexpr uint32_t SMB = 0xb100;

// The board with its PM block enabled at PM_BASE, on a virtual clock the test moves.
void build_pm_board()
{
    build_board(64 * 1024, 1);
    pci_cfg_write(PM_SLOT, PM_FN, 0x40, PM_BASE | 1, 4);
    pci_cfg_write(PM_SLOT, PM_FN, 0x80, 0x01, 1);
}

// Eject values that name no hot-plugged function: slots 0 and 1, the cold-plugged slot 6, none.
constexpr uint32_t KEPT_SLOT_EJECTS[] = {1u << 0, 1u << 1, 1u << 6, 0};
constexpr int UNSUPPORTED_PROTOCOLS[] = {4, 6, 7};

int sci_level() { return (isa_pic->pics[1].last_irr >> 1) & 1; }

// One SMBus host transaction: protocol prot on the device at addr (read with bit 0 set).
uint8_t smbus_run(uint8_t addr, uint8_t cmd, int prot, uint8_t data0 = 0, uint8_t data1 = 0)
{
    ioport_write_byte(SMB + 0, 0xff);  // clear the status
    ioport_write_byte(SMB + 4, addr);
    ioport_write_byte(SMB + 3, cmd);
    ioport_write_byte(SMB + 5, data0);
    ioport_write_byte(SMB + 6, data1);
    ioport_write_byte(SMB + 2, uint32_t(0x40 | prot << 2));
    return uint8_t(ioport_read_byte(SMB + 0));
}

uint8_t spd_byte(int eeprom, uint8_t at)
{
    smbus_run(uint8_t((0x50 + eeprom) << 1 | 1), at, 2);
    return uint8_t(ioport_read_byte(SMB + 5));
}

TEST_F(Piix4, FunctionConfigurationAndPmBase)
{
    EXPECT_EXIT(
        {
            build_board(64 * 1024, 1);
            CHILD_CHECK(pci_cfg_read(PM_SLOT, PM_FN, 0, 4) == 0x71138086);
            CHILD_CHECK(pci_cfg_read(PM_SLOT, PM_FN, 0x06, 2) == 0x0280);
            CHILD_CHECK(pci_cfg_read(PM_SLOT, PM_FN, 0x08, 4) == 0x06800003);
            CHILD_CHECK(pci_cfg_read(PM_SLOT, PM_FN, 0x3d, 1) == 0x01);
            CHILD_CHECK(pci_cfg_read(PM_SLOT, PM_FN, 0x40, 1) == 0x01);
            CHILD_CHECK(pci_cfg_read(PM_SLOT, PM_FN, 0x5f, 1) == 0x10);  // no parallel port
            CHILD_CHECK(pci_cfg_read(PM_SLOT, PM_FN, 0x63, 1) == 0x60 && pci_cfg_read(PM_SLOT, PM_FN, 0x67, 1) == 0);
            CHILD_CHECK(pci_cfg_read(PM_SLOT, PM_FN, 0x90, 2) == 0xb101);
            CHILD_CHECK(pci_cfg_read(PM_SLOT, PM_FN, 0xd2, 1) == 0x09);
            CHILD_CHECK((isa_bus_get()->assigned >> 9) & 1);  // the SCI's IRQ 9 is the board's
            // Until 0x80 bit 0 is set the block answers nothing.
            pci_cfg_write(PM_SLOT, PM_FN, 0x40, PM_BASE | 1, 4);
            CHILD_CHECK(ioport_read_word(PM_BASE + 2) == 0xffff);
            pci_cfg_write(PM_SLOT, PM_FN, 0x80, 0x01, 1);
            ioport_write_word(PM_BASE + 2, 0x0100);
            CHILD_CHECK(ioport_read_word(PM_BASE + 2) == 0x0100);
            CHILD_CHECK(ioport_read_word(PM_BASE + 0x10) == 0);
            // A reset clears 0x58-0x5b and keeps the PM registers.
            pci_cfg_write(PM_SLOT, PM_FN, 0x58, 0x12345678, 4);
            reset_handlers_run();
            CHILD_CHECK(pci_cfg_read(PM_SLOT, PM_FN, 0x58, 4) == 0);
            CHILD_CHECK(ioport_read_word(PM_BASE + 2) == 0x0100);
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Piix4, PmTimerRateAndWrap)
{
    EXPECT_EXIT(
        {
            ManualVirtualClock clock;
            build_pm_board();
            uint32_t t0 = ioport_read_long(PM_BASE + 8);
            clock.advance(1000000);  // 1 ms
            uint32_t t1 = ioport_read_long(PM_BASE + 8);
            CHILD_CHECK(t1 - t0 >= 3579 && t1 - t0 <= 3580);
            // Just before the 24-bit wrap, then 1 ms on.
            int64_t wrap_ns = int64_t(u64_mul_div(1ull << 24, 1000000000u, PIIX4_PM_FREQ)) * 3;
            clock.run_until(wrap_ns - 500000);
            t0 = ioport_read_long(PM_BASE + 8);
            clock.advance(1000000);
            t1 = ioport_read_long(PM_BASE + 8);
            CHILD_CHECK(t0 > 0xff0000 && t1 < 0x1000);
            CHILD_CHECK(((t1 - t0) & 0xffffff) >= 3579 && ((t1 - t0) & 0xffffff) <= 3580);
            CHILD_CHECK(ioport_read_long(PM_BASE + 4) == 0);  // other 32-bit reads
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Piix4, TimerOverflowRaisesTheSciUntilCleared)
{
    EXPECT_EXIT(
        {
            ManualVirtualClock clock;
            build_pm_board();
            CHILD_CHECK(ioport_read_word(PM_BASE) & PIIX4_TMROF);  // the first overflow time is 0
            ioport_write_word(PM_BASE + 2, PIIX4_TMROF);
            CHILD_CHECK(sci_level() == 1);
            ioport_write_word(PM_BASE, PIIX4_TMROF);  // clear it: the next overflow is armed
            CHILD_CHECK(sci_level() == 0);
            int64_t next = (piix4_pm_timer_ticks() + 0x800000) & ~int64_t(0x7fffff);
            CHILD_CHECK(piix4_pm->tmr_overflow_time == next);
            int64_t due = int64_t(u64_mul_div(uint64_t(next), 1000000000u, PIIX4_PM_FREQ));
            clock.run_until(due - 1000);
            CHILD_CHECK(sci_level() == 0);
            clock.run_until(due + 1000);
            CHILD_CHECK(sci_level() == 1 && (ioport_read_word(PM_BASE) & PIIX4_TMROF));
            ioport_write_word(PM_BASE, PIIX4_TMROF);
            CHILD_CHECK(sci_level() == 0);
            // Disabled, an overflow sets the status but no SCI.
            ioport_write_word(PM_BASE + 2, 0);
            clock.advance(3000000000ll);
            CHILD_CHECK(sci_level() == 0 && (ioport_read_word(PM_BASE) & PIIX4_TMROF));
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Piix4, SleepTypesPowerButtonAndApm)
{
    EXPECT_EXIT(
        {
            build_pm_board();
            ioport_write_word(PM_BASE + 4, 0x0400);  // a type without SLP_EN does nothing
            CHILD_CHECK(!shutdown_requested && !reset_requested && ioport_read_word(PM_BASE + 4) == 0x0400);
            ioport_write_word(PM_BASE + 4, 0x2000);
            CHILD_CHECK(shutdown_requested && !reset_requested);
            CHILD_CHECK(ioport_read_word(PM_BASE + 4) == 0);  // SLP_EN is never stored
            shutdown_requested = 0;
            ioport_write_word(PM_BASE, 0xffff);
            ioport_write_word(PM_BASE + 4, 0x2400);
            CHILD_CHECK(reset_requested && !shutdown_requested);
            CHILD_CHECK((ioport_read_word(PM_BASE) & (PIIX4_RSM | PIIX4_PWRBTN)) == (PIIX4_RSM | PIIX4_PWRBTN));
            ioport_write_byte(0x70, 0x0f);
            CHILD_CHECK(ioport_read_byte(0x71) == 0xfe);
            reset_requested = 0;
            ioport_write_word(PM_BASE + 4, 0x2800);  // other types: nothing
            CHILD_CHECK(!reset_requested && !shutdown_requested);

            // The power-down request presses the power button once the guest enabled it.
            ioport_write_word(PM_BASE, 0xffff);
            request_powerdown();
            requests_serve();
            CHILD_CHECK(!(ioport_read_word(PM_BASE) & PIIX4_PWRBTN) && !shutdown_requested);
            ioport_write_word(PM_BASE + 2, PIIX4_PWRBTN);
            request_powerdown();
            requests_serve();
            CHILD_CHECK((ioport_read_word(PM_BASE) & PIIX4_PWRBTN) && sci_level() == 1);
            piix4_powerdown(nullptr, 0, 1);  // without a PM function: a shutdown
            CHILD_CHECK(shutdown_requested);

            ioport_write_byte(0xb2, 0xf1);
            CHILD_CHECK((ioport_read_word(PM_BASE + 4) & PIIX4_SCI_EN) && ioport_read_byte(0xb2) == 0xf1);
            CHILD_CHECK(!(first_cpu->interrupt_request & INTREQ_SMI));
            ioport_write_byte(0xb3, 0x5a);
            CHILD_CHECK(ioport_read_byte(0xb3) == 0x5a);
            pci_cfg_write(PM_SLOT, PM_FN, 0x5b, 0x02, 1);
            ioport_write_byte(0xb2, 0xf0);
            CHILD_CHECK(!(ioport_read_word(PM_BASE + 4) & PIIX4_SCI_EN));
            CHILD_CHECK(first_cpu->interrupt_request & INTREQ_SMI);
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Piix4, SmbusProtocolsAgainstTheSpdEeproms)
{
    EXPECT_EXIT(
        {
            build_pm_board();
            CHILD_CHECK(spd_byte(0, 2) == 0);  // the board's buffer starts zeroed
            // Byte data, word data (wrapping at 0xff), send then receive byte.
            CHILD_CHECK(smbus_run(0x50 << 1, 0x02, 2, 0x07) == 0);
            CHILD_CHECK(smbus_run(0xa1, 0x02, 2) == 0 && ioport_read_byte(SMB + 5) == 0x07);
            smbus_run(0x50 << 1, 0xff, 3, 0x11, 0x22);
            CHILD_CHECK(spd_byte(0, 0xff) == 0x11 && spd_byte(0, 0x00) == 0x22);
            smbus_run(0xa1, 0xff, 3);
            CHILD_CHECK(ioport_read_byte(SMB + 5) == 0x11 && ioport_read_byte(SMB + 6) == 0x22);
            for (uint8_t i = 0; i < 3; i++)
                smbus_run(0x50 << 1, uint8_t(0x10 + i), 2, uint8_t(0xa0 + i));
            smbus_run(0x50 << 1, 0x10, 1);  // send byte: the current address
            smbus_run(0x50 << 1, 0x40, 2, 0x99);  // a write keeps it
            for (uint8_t i = 0; i < 3; i++) {
                smbus_run(0xa1, 0, 1);
                CHILD_CHECK(ioport_read_byte(SMB + 5) == 0xa0u + i);
            }
            CHILD_CHECK(smbus_run(0xa0, 0, 0) == 0);  // quick command: nothing changes
            // Each EEPROM has its own 256 bytes.
            CHILD_CHECK(spd_byte(7, 0x02) == 0);
            smbus_run(0x57 << 1, 0x02, 2, 0x42);
            CHILD_CHECK(spd_byte(7, 0x02) == 0x42 && spd_byte(0, 0x02) == 0x07);

            // Block write: the count goes on the wire before the data, and the EEPROM holds the
            // data from the command's address on.
            ioport_read_byte(SMB + 2);  // resets the block index
            for (uint32_t b = 1; b <= 4; b++)
                ioport_write_byte(SMB + 7, b);
            CHILD_CHECK(smbus_run(0x50 << 1, 0x80, 5, 4) == 0);
            CHILD_CHECK(spd_byte(0, 0x80) == 1 && spd_byte(0, 0x81) == 2 && spd_byte(0, 0x83) == 4);
            CHILD_CHECK(spd_byte(0, 0x84) == 0);
            // Block read: the first byte is the count.
            smbus_run(0x50 << 1, 0x90, 2, 3);
            smbus_run(0x50 << 1, 0x91, 3, 0xc1, 0xc2);
            smbus_run(0x50 << 1, 0x93, 2, 0xc3);
            CHILD_CHECK(smbus_run(0xa1, 0x90, 5) == 0 && ioport_read_byte(SMB + 5) == 3);
            ioport_write_byte(SMB + 0, 0);  // status write: index back to 0
            CHILD_CHECK(ioport_read_byte(SMB + 7) == 0xc1 && ioport_read_byte(SMB + 7) == 0xc2 &&
                        ioport_read_byte(SMB + 7) == 0xc3);
            // The block index wraps from 31 to 0.
            ioport_write_byte(SMB + 0, 0);
            for (int i = 0; i < 32; i++)
                ioport_read_byte(SMB + 7);
            CHILD_CHECK(ioport_read_byte(SMB + 7) == 0xc1);
            CHILD_CHECK(ioport_read_byte(SMB + 2) == ((0x40 | 5 << 2) & 0x1f));

            // A block count above 32 is a device error and sends nothing.
            uint8_t before = spd_byte(0, 0xa0);
            CHILD_CHECK(smbus_run(0x50 << 1, 0xa0, 5, 33) == 0x04);
            CHILD_CHECK(spd_byte(0, 0xa0) == before);
            for (int prot : UNSUPPORTED_PROTOCOLS)
                CHILD_CHECK(smbus_run(0xa1, 0, prot) == 0x04);
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Piix4, EepromWithoutContentsIsRefused)
{
    EXPECT_EXIT(
        {
            build_board(64 * 1024, 1);
            DeviceState *dev = odev_create(&piix4_pm->smbus->odev, "smbus-eeprom");
            odev_prop_set_uint8(dev, "address", 0x60);
            CHILD_CHECK(odev_init(dev) < 0);
            // Direct writes wrap past 255 and leave the current address alone.
            uint8_t data[256] = {};
            DeviceState *e = odev_create(&piix4_pm->smbus->odev, "smbus-eeprom");
            odev_prop_set_uint8(e, "address", 0x61);
            odev_prop_set_ptr(e, "data", data);
            CHILD_CHECK(odev_init(e) == 0);
            auto *eeprom = reinterpret_cast<SMBusEEPROMDevice *>(e);
            auto *kind = reinterpret_cast<SMBusDeviceKind *>(e->info);
            uint8_t bytes[4];
            for (int i = 0; i < 4; i++)
                bytes[i] = uint8_t(i + 1);
            eeprom->offset = 0x33;
            kind->write_data(&eeprom->smbusdev, 0xfe, bytes, 4);
            CHILD_CHECK(data[0xfe] == 1 && data[0xff] == 2 && data[0] == 3 && data[1] == 4);
            CHILD_CHECK(eeprom->offset == 0x33);
            child_done();
        },
        ::testing::ExitedWithCode(0), "smbus-eeprom: no contents");
}

// A PCI test function made the way device_add makes one: hot-plugged.
int test_function_init(PCIDevice *dev)
{
    pci_set_word(dev->config + PCI_VENDOR_ID, 0x1234);
    return 0;
}
PCIDeviceKind test_function_kind = {
    .odev = {.name = "hotplug-test-function", .size = sizeof(PCIDevice)},
    .pci_init = test_function_init,
};

PCIDevice *hot_add(PCIBusState *bus, int devfn)
{
    if (!odev_find_kind(test_function_kind.odev.name))
        pci_register_kind(&test_function_kind);
    PCIDevice *dev = pci_new_device(bus, devfn, test_function_kind.odev.name);
    dev->odev.hotplugged = 1;
    odev_init_or_exit(&dev->odev);
    return dev;
}

TEST_F(Piix4, HotPlugRaisesTheGpeAndEjectTakesOnlyHotPluggedFunctions)
{
    EXPECT_EXIT(
        {
            build_pm_board();
            PCIBusState *bus = pci_root_bus_find(0);
            CHILD_CHECK(bus->qbus.allow_hotplug);
            PCIDevice *cold = pcitest::make_function(bus, pci_devfn(6, 0));
            isa_pic->pics[1].irr = 0;
            hot_add(bus, pci_devfn(5, 0));
            CHILD_CHECK(ioport_read_byte(0xafe0) == 0x02 && ioport_read_long(0xae00) == 0x20);
            CHILD_CHECK(ioport_read_long(0xae04) == 0);
            CHILD_CHECK(!(isa_pic->pics[1].irr & 0x02));  // GPE enable bit 1 clear: no SCI pulse
            ioport_write_byte(0xafe0, 0x02);
            CHILD_CHECK(ioport_read_byte(0xafe0) == 0);
            ioport_write_byte(0xafe2, 0x02);
            CHILD_CHECK(ioport_read_byte(0xafe2) == 0x02);
            hot_add(bus, pci_devfn(5, 1));
            CHILD_CHECK(isa_pic->pics[1].irr & 0x02);  // pulsed
            CHILD_CHECK(sci_level() == 0);
            // A pulse while the power button holds the SCI leaves it high.
            ioport_write_word(PM_BASE, 0xffff);
            ioport_write_word(PM_BASE + 2, PIIX4_PWRBTN);
            request_powerdown();
            requests_serve();
            CHILD_CHECK(sci_level() == 1);
            hot_add(bus, pci_devfn(5, 2));
            CHILD_CHECK(sci_level() == 1);
            ioport_write_word(PM_BASE, PIIX4_PWRBTN);
            CHILD_CHECK(sci_level() == 0);

            // Eject writes for the host bridge's slot, the PIIX3's (with the PM function) and a
            // cold-plugged slot change nothing.
            for (uint32_t v : KEPT_SLOT_EJECTS)
                ioport_write_long(0xae08, v);
            CHILD_CHECK(pci_function_find(bus, 0, 0, 0) && pci_function_find(bus, 0, 1, 0) &&
                        pci_function_find(bus, 0, 1, 3) && pci_function_find(bus, 0, 6, 0) == cold);
            CHILD_CHECK(pci_function_find(bus, 0, 5, 0) && pci_function_find(bus, 0, 5, 2));
            // Slot 5: the lowest set bit names it.
            ioport_write_long(0xae08, (1u << 5) | (1u << 9));
            CHILD_CHECK(!pci_function_find(bus, 0, 5, 0) && !pci_function_find(bus, 0, 5, 1) &&
                        !pci_function_find(bus, 0, 5, 2));
            CHILD_CHECK(ioport_read_long(0xae08) == 0);
            ioport_write_long(0xae04, 0x1234);
            CHILD_CHECK(ioport_read_long(0xae04) == 0x1234);
            // The machine carries on: the PM block still answers.
            CHILD_CHECK(ioport_read_word(PM_BASE + 4) == 0);
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Piix4, SavedStateRoundTripRegistersThePmBlockAgain)
{
    EXPECT_EXIT(
        {
            build_board(64 * 1024, 1);
            Piix4PmState *s = piix4_pm;
            SavevmSection *se = section_of("piix4_pm", s);
            CHILD_CHECK(se && se->instance_id == 0 && se->version_id == 1);
            // Set up as a load would find it: base 0x7000 enabled, not yet registered.
            pci_set_long(s->dev.config + 0x40, 0x7001);
            s->dev.config[0x80] = 1;
            s->pmen = PIIX4_PWRBTN;
            s->pmcntrl = PIIX4_SCI_EN;
            s->apmc = 0x12;
            s->tmr_overflow_time = 0x1800000;
            StateBytes bytes;
            bytes.save(se->vmsd, s);
            s->pmen = 0;
            s->pmcntrl = 0;
            s->apmc = 0;
            s->tmr_overflow_time = 0;
            CHILD_CHECK(ioport_read_word(0x7004) == 0xffff);
            CHILD_CHECK(bytes.load(se->vmsd, s, 1) == 0);
            CHILD_CHECK(s->pmen == PIIX4_PWRBTN && s->apmc == 0x12 && s->tmr_overflow_time == 0x1800000);
            CHILD_CHECK(ioport_read_word(0x7004) == PIIX4_SCI_EN);
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Piix4, NoPowerManagementWithoutAcpiOrPci)
{
    EXPECT_EXIT(
        {
            settings.acpi_enabled = 0;
            build_board(64 * 1024, 1);
            CHILD_CHECK(piix4_pm == nullptr && pci_cfg_read(PM_SLOT, PM_FN, 0, 4) == 0xffffffffu);
            CHILD_CHECK(ioport_read_byte(SMB) == 0xff && ioport_read_byte(0xafe0) == 0xff);
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            build_board(64 * 1024, 0);
            CHILD_CHECK(piix4_pm == nullptr && ioport_read_byte(0xb2) == 0xff);
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
