// The layout pc_init1 gives "pc" and "isapc", each built in a child process: which I/O port
// ranges are claimed and by whom, the ISA IRQs reserved, the PCI functions on bus 0 and the
// saved-state sections in the order of construction. When a device joins the board, its row
// goes into these tables at its step.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "block/block.h"
#include "block/drive.h"
#include "board_child.h"
#include "chardev/chardev.h"
#include "core/settings.h"
#include "exec/ioport.h"
#include "hw/core/isa.h"
#include "net/net.h"
#include "state/savevm.h"

namespace {

using PcBoardLayout = boardchild::FreshBoardChild;

using namespace boardchild;

// Claimed ports in port order, one row per run of ports with the same owner and directions
// ("r", "w", "rw") spaced 1 or 2 apart: "start", "start-end" or "start-end/2".
std::string port_layout()
{
    struct Run {
        uint32_t start, last, step;
        int claim;
        void *owner;
    };
    std::string out;
    auto print = [&out](const Run &r) {
        char row[64];
        const char *dir = r.claim == 3 ? "rw" : r.claim == 1 ? "r" : "w";
        if (r.start == r.last)
            snprintf(row, sizeof(row), "%04x %s\n", r.start, dir);
        else if (r.step == 1)
            snprintf(row, sizeof(row), "%04x-%04x %s\n", r.start, r.last, dir);
        else
            snprintf(row, sizeof(row), "%04x-%04x/%u %s\n", r.start, r.last, r.step, dir);
        out += row;
    };
    Run run{0, 0, 0, 0, nullptr};
    for (uint32_t port = 0; port < IOPORT_COUNT; port++) {
        void *owner = nullptr;
        int claim = ioport_claimed(port, &owner);
        if (!claim)
            continue;
        uint32_t gap = port - run.last;
        bool same = run.claim && claim == run.claim && owner == run.owner;
        if (same && (run.step ? gap == run.step : gap <= 2)) {
            run.step = gap;
            run.last = port;
            continue;
        }
        if (run.claim)
            print(run);
        run = {port, port, 0, claim, owner};
    }
    if (run.claim)
        print(run);
    return out;
}

// Saved-state sections in registration order, as "name instance".
std::string section_layout()
{
    std::string out;
    for (SavevmSection *se = savevm_first_section(); se; se = se->next)
        out += std::string(se->idstr) + " " + std::to_string(se->instance_id) + "\n";
    return out;
}

// The functions on PCI bus 0 through configuration cycles: "slot.fn vendor:device class".
std::string pci_layout()
{
    std::string out;
    for (int devfn = 0; devfn < 256; devfn++) {
        uint32_t id = pci_cfg_read(devfn >> 3, devfn & 7, 0, 4);
        if ((id & 0xffff) == 0xffff || (id & 0xffff) == 0)
            continue;
        uint32_t cls = pci_cfg_read(devfn >> 3, devfn & 7, 8, 4) >> 8;
        char row[64];
        snprintf(row, sizeof(row), "%02x.%d %04x:%04x %06x\n", devfn >> 3, devfn & 7, id & 0xffff, id >> 16, cls);
        out += row;
    }
    return out;
}

// The ISA IRQs claimed on the ISA bus, in number order.
std::string irq_layout()
{
    std::string out;
    for (int irq = 0; irq < 16; irq++)
        if (isa_bus_get()->assigned & (1u << irq))
            out += (out.empty() ? "" : " ") + std::to_string(irq);
    return out;
}

// What the board has, for a failed comparison.
void dump_layout()
{
    fprintf(stderr, "ports:\n%sirqs: %s\nsections:\n%spci:\n%s", port_layout().c_str(), irq_layout().c_str(),
            section_layout().c_str(), pci_layout().c_str());
}

// One serial and one parallel port, so that steps 18 and 19 show between the HPET and IDE.
void add_serial_and_parallel_ports()
{
    serial_chardevs[0] = chardev_open("serial0", "null", nullptr);
    parallel_chardevs[0] = chardev_open("parallel0", "null", nullptr);
}

// Ports both machines claim below 0xcf8, by step of pc_init1.
const std::string low_ports =
    "0000-000f rw\n"          // 23: ISA DMA, first controller
    "0020-0021 rw\n"          // 9: i8259 master
    "0040-0042 rw\n"          // 16: PIT
    "0043 w\n"
    "0060 rw\n"               // 22: i8042
    "0061 rw\n"               // 16: PC speaker
    "0064 rw\n"               // 22: i8042
    "0070-0071 rw\n"          // 13: RTC
    "0080 w\n"                // 11: the board's delay port
    "0081-0083 rw\n"          // 23: ISA DMA page registers
    "0087 rw\n"
    "0089-008b rw\n"
    "008f rw\n"
    "0092 rw\n"               // 14: A20 port
    "00a0-00a1 rw\n";         // 9: i8259 slave
// Then, on "pc" only, the APM ports (28: PIIX4 power management), and again on both machines:
const std::string apm_ports = "00b2-00b3 rw\n";
const std::string mid_ports =
    "00c0-00de/2 rw\n"        // 23: ISA DMA, second controller
    "00f0 w\n"                // 11: FPU error
    "0170-0177 rw\n"          // 21: IDE, second channel
    "01f0-01f7 rw\n"          // 21: IDE, first channel
    "0376 rw\n"
    "0378-037f rw\n"          // 19: LPT1
    "03f1-03f5 rw\n"          // 25: floppy controller
    "03f6 rw\n"
    "03f7 rw\n"               // 25
    "03f8-03ff rw\n"          // 18: COM1
    "0400-0403 w\n"           // 6: BIOS debug ports
    "04d0 rw\n"               // 9: ELCRs
    "04d1 rw\n"
    "0500-0503 w\n"           // 6
    "0510 w\n"                // 6: firmware configuration
    "0511 rw\n";
// ISA IRQs on both machines: 0 (PIT, 16), 1 and 12 (i8042, 22), 4 (COM1, 18), 7 (LPT1, 19),
// 6 (floppy controller, 25), 8 (RTC, 13), 13 (FPU error, 11), 14 and 15 (IDE, 21).
const std::string isa_irqs = "0 1 4 6 7 8 12 13 14 15";
const std::string pci_host_ports = "0cf8 rw\n0cfc-0cff rw\n";  // 10: i440FX configuration ports
const std::string high_ports = "5658 rw\n"     // 3: backdoor port
                               "8900 w\n";    // 6: power-off
// 28: the PCI hot-plug slots and eject ports, the GPE block, the ignored 0xb044 and the SMBus
// host. The PM block itself appears only when the guest enables it.
const std::string pm_ports = "ae00 rw\nae04 rw\nae08 rw\n"
                             "afe0-afe3 rw\n"
                             "b044 w\n"
                             "b100-b13f rw\n";

// The Cirrus adapter's VGA ports (12), which sort between LPT1 and the floppy controller.
std::string with_cirrus_ports(std::string ports)
{
    const std::string lpt1 = "0378-037f rw\n";
    ports.insert(ports.find(lpt1) + lpt1.size(), "03b4-03b5 rw\n03ba rw\n03c0-03cf rw\n03d4-03d5 rw\n03da rw\n");
    return ports;
}

TEST_F(PcBoardLayout, PcPortsIrqsFunctionsAndSectionsFollowTheOrder)
{
    EXPECT_EXIT(
        {
            add_serial_and_parallel_ports();
            settings.vga_interface_type = VGA_CIRRUS;  // the default display
            build_board(64 * 1024, 1);
            CHILD_CHECK(port_layout() ==
                        low_ports + apm_ports + with_cirrus_ports(mid_ports) + pci_host_ports + high_ports + pm_ports);
            CHILD_CHECK(irq_layout() == "0 1 4 6 7 8 9 12 13 14 15");  // 9: the SCI (28)
            CHILD_CHECK(pci_layout() == "00.0 8086:1237 060000\n"    // 10: i440FX
                                        "01.0 8086:7000 060100\n"    // 10: PIIX3
                                        "01.1 8086:7010 010180\n"    // 21: PIIX3 IDE
                                        "01.3 8086:7113 068000\n"    // 28: PIIX4 PM
                                        "02.0 1013:00b8 030000\n");  // 12: Cirrus CL-GD5446
            CHILD_CHECK(section_layout() == "cpu_common 0\ncpu 0\napic 0\n"      // 2
                                            "fw_cfg 0\n"                         // 6
                                            "i8259 32\ni8259 160\n"              // 9
                                            "PCIBUS 0\nI440FX 0\nPIIX3 0\n"      // 10
                                            "cirrus_vga 0\n"                     // 12
                                            "mc146818rtc 112\n"                  // 13
                                            "ioapic 0\n"                         // 15
                                            "i8254 64\n"                         // 16
                                            "hpet 0\n"                           // 17
                                            "serial 1016\n"                      // 18
                                            "ide 0\n"                            // 21
                                            "ps2kbd 0\nps2mouse 0\nvmmouse 0\n"  // 22
                                            "pckbd 0\n"
                                            "dma 0\ndma 1\n"                     // 23
                                            "fdc 1008\n"                         // 25
                                            "piix4_pm 0\ni2c_bus 0\n");          // 28
            if (failures)
                dump_layout();
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

// Step 30: an LSI adapter for every SCSI bus up to the highest in use (bus 1 without drives of its
// own gets one too), before the virtio console.
void add_scsi_drive_on_bus_2()
{
    static DriveConfig scsi;
    scsi.bdrv = bdrv_new("scsi-layout");  // an empty medium
    scsi.type = IF_SCSI;
    scsi.bus = 2;
    drive_list_append(&scsi);
}

TEST_F(PcBoardLayout, ScsiBusesGetAnAdapterEach)
{
    EXPECT_EXIT(
        {
            add_scsi_drive_on_bus_2();
            virtcon_chardevs[0] = chardev_open("vc0", "null", nullptr);
            settings.vga_interface_type = VGA_CIRRUS;
            build_board(64 * 1024, 1);
            CHILD_CHECK(pci_layout() == "00.0 8086:1237 060000\n"
                                        "01.0 8086:7000 060100\n"
                                        "01.1 8086:7010 010180\n"
                                        "01.3 8086:7113 068000\n"
                                        "02.0 1013:00b8 030000\n"  // the Cirrus adapter first
                                        "03.0 1000:0012 010000\n"
                                        "04.0 1000:0012 010000\n"
                                        "05.0 1000:0012 010000\n"
                                        "06.0 1af4:1003 078000\n");
            if (failures)
                dump_layout();
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(PcBoardLayout, VmwareAdapterTakesTheFirstFreeSlot)
{
    EXPECT_EXIT(
        {
            settings.vga_interface_type = VGA_VMWARE;
            build_board(64 * 1024, 1);
            CHILD_CHECK(pci_layout() == "00.0 8086:1237 060000\n"
                                        "01.0 8086:7000 060100\n"
                                        "01.1 8086:7010 010180\n"
                                        "01.3 8086:7113 068000\n"
                                        "02.0 15ad:0405 030000\n");
            if (failures)
                dump_layout();
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

// Step 30: the first virtio console back-end gets its function at the first free slot.
TEST_F(PcBoardLayout, VirtioConsoleBackEndAddsItsFunction)
{
    EXPECT_EXIT(
        {
            virtcon_chardevs[0] = chardev_open("vc0", "null", nullptr);
            settings.vga_interface_type = VGA_CIRRUS;  // slot 2: the console comes after it
            build_board(64 * 1024, 1);
            CHILD_CHECK(pci_layout() == "00.0 8086:1237 060000\n"
                                        "01.0 8086:7000 060100\n"
                                        "01.1 8086:7010 010180\n"
                                        "01.3 8086:7113 068000\n"
                                        "02.0 1013:00b8 030000\n"   // 12
                                        "03.0 1af4:1003 078000\n");  // 30
            if (failures)
                dump_layout();
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(PcBoardLayout, IsaPcHasNoPciFunctionsNorIoApic)
{
    EXPECT_EXIT(
        {
            add_serial_and_parallel_ports();
            build_board(64 * 1024, 0);
            CHILD_CHECK(port_layout() == low_ports + mid_ports + high_ports);
            CHILD_CHECK(irq_layout() == isa_irqs);
            CHILD_CHECK(pci_layout() == "");
            CHILD_CHECK(section_layout() == "cpu_common 0\ncpu 0\n"              // 2: a 486, no APIC
                                            "fw_cfg 0\n"                         // 6
                                            "i8259 32\ni8259 160\n"              // 9
                                            "mc146818rtc 112\n"                  // 13
                                            "i8254 64\n"                         // 16
                                            "hpet 0\n"                           // 17
                                            "serial 1016\n"                      // 18
                                            "isa-ide 0\nisa-ide 1\n"              // 21
                                            "ps2kbd 0\nps2mouse 0\nvmmouse 0\n"  // 22
                                            "pckbd 0\n"
                                            "dma 0\ndma 1\n"                     // 23
                                            "fdc 1008\n");                       // 25
            if (failures)
                dump_layout();
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

// Step 27: -usb puts the UHCI function beside the PIIX3's IDE, its state after the floppy's.
TEST_F(PcBoardLayout, UsbControllerIsThePiix3sThirdFunction)
{
    EXPECT_EXIT(
        {
            settings.usb_enabled = 1;
            settings.vga_interface_type = VGA_NONE;
            build_board(64 * 1024, 1);
            CHILD_CHECK(pci_layout() == "00.0 8086:1237 060000\n01.0 8086:7000 060100\n01.1 8086:7010 010180\n"
                                        "01.2 8086:7020 0c0300\n01.3 8086:7113 068000\n");
            CHILD_CHECK(section_layout().find("fdc 1008\nuhci 0\npiix4_pm 0\n") != std::string::npos);
            if (failures)
                dump_layout();
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

// The standard VGA comes at step 12: the first free slot after the PIIX3, and its state before
// the RTC's.
TEST_F(PcBoardLayout, StandardVgaTakesTheFirstFreeSlot)
{
    EXPECT_EXIT(
        {
            settings.vga_interface_type = VGA_STD;
            build_board(64 * 1024, 1);
            CHILD_CHECK(pci_layout() == "00.0 8086:1237 060000\n01.0 8086:7000 060100\n01.1 8086:7010 010180\n"
                                        "01.3 8086:7113 068000\n02.0 1234:1111 030000\n");
            CHILD_CHECK(section_layout().find("PIIX3 0\nvga 0\nmc146818rtc 112\n") != std::string::npos);
            if (failures)
                dump_layout();
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

// Step 20: a NIC slot on "isapc" gives the ISA NE2000 at the first of the board's ISA places
// (0x300, IRQ 9).
TEST_F(PcBoardLayout, NicSlotOnIsapcGivesTheIsaNe2000AtItsPlace)
{
    EXPECT_EXIT(
        {
            nd_table[0].used = 1;
            build_board(64 * 1024, 0);
            CHILD_CHECK(port_layout().find("0300-0310 rw\n031f rw\n") != std::string::npos);
            CHILD_CHECK((" " + irq_layout() + " ").find(" 9 ") != std::string::npos);
            if (failures)
                dump_layout();
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

// -usb means nothing on "isapc".
TEST_F(PcBoardLayout, UsbMeansNothingOnIsapc)
{
    EXPECT_EXIT(
        {
            settings.usb_enabled = 1;
            build_board(64 * 1024, 0);
            child_done();
        },
        ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
