// Whole boards built by pc_init1, each in a child process (a board is built once per process):
// the memory map with BIOS images of two sizes, the ISA interrupt claims, an interrupt from a
// GSI line through the i8259 and the local APIC to the CPU, the FPU error line, the CMOS bytes
// and firmware-configuration keys as the guest reads them, and the start-up refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "board_child.h"
#include "core/boot-order.h"
#include "core/module.h"
#include "core/run-state.h"
#include "core/settings.h"
#include "core/timer.h"
#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/core/irq.h"
#include "hw/core/isa.h"
#include "hw/core/loader.h"
#include "hw/fw_cfg.h"
#include "hw/pc/hpet.h"
#include "hw/pc/i8259.h"
#include "hw/pc/pc.h"

using namespace boardchild;

namespace {

using PcInit = boardchild::FreshBoardChild;

uint8_t cmos(int index)
{
    ioport_write_byte(0x70, static_cast<uint32_t>(index));
    return static_cast<uint8_t>(ioport_read_byte(0x71));
}

TEST_F(PcInit, MemoryMapWithA256KBios)
{
    EXPECT_EXIT(
        {
            build_board(256 * 1024, 1);
            CHILD_CHECK(phys_page_lookup(0) == PHYS_RAM);
            CHILD_CHECK(phys_page_lookup(0x9f000) == 0x9f000);
            CHILD_CHECK(phys_page_lookup(0xa0000) == PHYS_UNASSIGNED);
            CHILD_CHECK(phys_page_lookup(0xc0000) == (32u << 20) + 0x40000);  // RAM after the BIOS block
            CHILD_CHECK(phys_page_lookup(0x100000) == 0x100000);
            CHILD_CHECK(phys_page_lookup(0x1fff000) == 0x1fff000);
            // Only the last 128 KB appear below 1 MB; the whole image sits under 4 GB.
            CHILD_CHECK((phys_page_lookup(0xe0000) & 0xfff) == PHYS_ROM);
            CHILD_CHECK(phys_page_lookup(0xdf000) == (32u << 20) + 0x40000 + 0x1f000);
            CHILD_CHECK(phys_load_u8(0xe0000) == 32);
            CHILD_CHECK(phys_load_u8(0xff000) == 63);
            CHILD_CHECK(phys_load_u8(0xfffc0000) == 0);
            CHILD_CHECK(phys_load_u8(0xfffff000) == 63);
            phys_store_u8(0xfffff000, 0xaa);  // ROM: the write is dropped
            CHILD_CHECK(phys_load_u8(0xfffff000) == 63);
            phys_store_u8(0xc0010, 0x5a);  // the option-ROM window is RAM
            CHILD_CHECK(phys_load_u8(0xc0010) == 0x5a);
            CHILD_CHECK(rom_option_roms_enabled == 1);
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(PcInit, IsaPcWithA64KBiosAndNoApics)
{
    EXPECT_EXIT(
        {
            build_board(64 * 1024, 0);
            CHILD_CHECK(phys_page_lookup(0xe0000) == PHYS_UNASSIGNED);
            CHILD_CHECK(phys_load_u8(0xf0000) == 0);
            CHILD_CHECK(phys_load_u8(0xffff0000) == 0);
            CHILD_CHECK(phys_load_u8(0xff000) == 15);
            CHILD_CHECK(strcmp(first_cpu->model_name, "486") == 0);  // "isapc" default
            CHILD_CHECK(first_cpu->apic_dev == nullptr);             // 486: no local APIC
            // Without an I/O APIC lines 16-23 go nowhere; the i8259 drives the CPU directly. Only
            // IRQ 4 is left unmasked, and the request the PIT's IRQ 0 left is dropped as the CPU
            // loop does when it takes one.
            ioport_write_byte(0x21, 0xef);
            ioport_write_byte(0xa1, 0xff);
            cpu_clear_interrupt(first_cpu, INTREQ_HARD);
            irq_set_level(pc_gsi_lines()[20], 1);
            CHILD_CHECK(!(first_cpu->interrupt_request & INTREQ_HARD));
            irq_set_level(pc_gsi_lines()[4], 1);
            CHILD_CHECK(first_cpu->interrupt_request & INTREQ_HARD);
            CHILD_CHECK(pc_cpu_get_interrupt(first_cpu) == 4);  // unprogrammed: vector base 0
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(PcInit, GsiLineReachesTheCpuThroughPicAndApic)
{
    EXPECT_EXIT(
        {
            build_board(64 * 1024, 1);
            X86CPUState *cpu = first_cpu;
            CHILD_CHECK(cpu->apic_dev != nullptr);
            // ISA IRQs 0 (PIT), 8 (RTC) and 13 (FPU error) belong to the board.
            CHILD_CHECK((isa_bus_get()->assigned & 0x2101) == 0x2101);
            // The controllers come out of reset unmasked with vector base 0; program the master to 0x20.
            ioport_write_byte(0x20, 0x11);
            ioport_write_byte(0x21, 0x20);
            ioport_write_byte(0x21, 0x04);
            ioport_write_byte(0x21, 0x01);
            CHILD_CHECK(!(cpu->interrupt_request & INTREQ_HARD));
            irq_set_level(pc_gsi_lines()[3], 1);
            CHILD_CHECK(cpu->interrupt_request & INTREQ_HARD);  // through LINT0 as ExtINT
            CHILD_CHECK(pc_cpu_get_interrupt(cpu) == 0x23);
            irq_set_level(pc_gsi_lines()[3], 0);
            CHILD_CHECK(pc_cpu_get_interrupt(cpu) == 0x27);  // nothing left: the master's spurious vector

            // The FPU error line is ISA IRQ 13 (slave input 5), lowered by a write to port 0xf0.
            pc_cpu_raise_ferr(cpu);
            CHILD_CHECK(isa_pic->pics[1].last_irr & 0x20);
            ioport_write_byte(0xf0, 0);
            CHILD_CHECK(!(isa_pic->pics[1].last_irr & 0x20));
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(PcInit, CmosAndFirmwareConfigurationAsTheGuestReadsThem)
{
    EXPECT_EXIT(
        {
            build_board(64 * 1024, 1, 48u << 20);
            CHILD_CHECK(cmos(0x15) == 0x80 && cmos(0x16) == 0x02);
            CHILD_CHECK(cmos(0x17) == 0x00 && cmos(0x18) == 0xbc);  // 47 MB of extended memory
            CHILD_CHECK(cmos(0x34) == 0x00 && cmos(0x35) == 0x02);  // 32 MB above 16 MB
            CHILD_CHECK(cmos(0x3d) == 0x12 && cmos(0x38) == 0x30);  // "cad"
            CHILD_CHECK(cmos(0x12) == 0x00 && cmos(0x5f) == 0x00);
            auto key = [](uint16_t k, int n) {
                ioport_write_word(0x510, k);
                uint64_t v = 0;
                for (int i = 0; i < n; i++)
                    v |= uint64_t(ioport_read_byte(0x511)) << (8 * i);
                return v;
            };
            CHILD_CHECK(key(FW_CFG_ID, 4) == 1);
            CHILD_CHECK(key(FW_CFG_RAM_SIZE, 8) == 48u << 20);
            CHILD_CHECK(key(0x8002, 1) == 1);
            CHILD_CHECK(key(FW_CFG_NUMA, 8) == 0);  // no nodes
            // The run-time boot-order handler rewrites the boot bytes, or refuses and keeps them.
            CHILD_CHECK(boot_order_change("dc") == 0);
            CHILD_CHECK(cmos(0x3d) == 0x23 && cmos(0x38) == 0x00);
            CHILD_CHECK(boot_order_change("dcae") == 1);
            CHILD_CHECK(cmos(0x3d) == 0x23);
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(PcInit, HpetUnlessRefusedAndOptionRomsAsFirmwareFiles)
{
    EXPECT_EXIT(
        {
            std::string rom = write_bios(4096);
            settings.option_rom[0] = strdup(rom.c_str());
            settings.nb_option_roms = 1;
            build_board(64 * 1024, 1);
            CHILD_CHECK(hpet_statep != nullptr);
            // The file directory: a big-endian count, then the entry of the option ROM.
            ioport_write_word(0x510, FW_CFG_FILE_DIR);
            uint32_t count = 0;
            for (int i = 0; i < 4; i++)
                count = count << 8 | ioport_read_byte(0x511);
            CHILD_CHECK(count == 1);
            unlink(rom.c_str());
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            settings.no_hpet = 1;
            build_board(64 * 1024, 1);
            CHILD_CHECK(hpet_statep == nullptr);
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(PcInit, VmwareAdapterOnTheIsaMachineIsOnlyReported)
{
    EXPECT_EXIT(
        {
            settings.vga_interface_type = VGA_VMWARE;
            build_board(64 * 1024, 0);
            CHILD_CHECK(first_cpu != nullptr);
            child_done();
        },
        ::testing::ExitedWithCode(0), "^pc_init1: vmware_vga: no PCI bus\n$");
}

TEST_F(PcInit, StartUpRefusals)
{
    EXPECT_EXIT(
        {
            settings.bios_name = "/nonexistent/bios.bin";
            clocks_init();
            settings.ram_size = 32u << 20;
            pc_init1(settings, 1);
        },
        ::testing::ExitedWithCode(1), "^orva: could not load PC BIOS '/nonexistent/bios.bin'\n");
    EXPECT_EXIT(
        {
            clocks_init();
            settings.ram_size = 32u << 20;
            settings.cpu_model = "no-such-cpu";
            pc_init1(settings, 1);
        },
        ::testing::ExitedWithCode(1), "Unable to find x86 CPU definition\n");
    EXPECT_EXIT(
        {
            std::string bios = write_bios(64 * 1024);
            settings.bios_name = strdup(bios.c_str());
            clocks_init();
            if (!odev_find_kind("isabus-bridge"))  // the parent process may have registered the kinds
                module_init_run(MODULE_INIT_DEVICE);
            settings.ram_size = 32u << 20;
            strcpy(settings.boot_order, "cadn");
            pc_init1(settings, 1);
        },
        ::testing::ExitedWithCode(1), "Too many boot devices for PC\n");
}

}  // namespace
