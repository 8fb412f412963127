// The IDE controllers on the boards, reached through their ports as a guest does: the PIIX3 IDE
// function's identity and bus-master block, the four positions' serials, a CD-ROM on the
// secondary master, and the "ide-drive" binding rules on an ISA channel.
#include <gtest/gtest.h>

#include <string>

#include "board_child.h"
#include "hw/core/isa.h"
#include "hw/ide/internal.h"
#include "storage_test_util.h"

using namespace boardchild;
using namespace storagetest;

namespace {

using IdeControllers = boardchild::FreshBoardChild;

// The serial of the drive at the channel's port base, unit, from IDENTIFY (or its packet form).
std::string identify_serial(uint32_t base, int unit, uint8_t command)
{
    ioport_write_byte(base + 6, unit ? 0xB0 : 0xA0);
    ioport_write_byte(base + 7, command);
    if (!(ioport_read_byte(base + 7) & IDE_STATUS_DRQ))
        return "";
    std::string text;
    for (int i = 0; i < 256; i++) {
        uint16_t w = uint16_t(ioport_read_word(base));
        if (i >= 10 && i < 20) {
            text += char(w >> 8);
            text += char(w);
        }
    }
    return text.substr(0, text.find(' '));
}

struct Drives {
    TestDrive d0{64, "hd0"}, d1{64, "hd1"}, cd{64, "cd"}, d3{64, "hd3"};
    Drives()
    {
        d1.config.unit = 1;
        cd.config.bus = 1;
        d3.config.bus = 1;
        d3.config.unit = 1;
        bdrv_set_type_hint(cd.bs, BDRV_KIND_CDROM);
    }
};

TEST_F(IdeControllers, PiixFunctionBusMasterBlockAndFourPositions)
{
    EXPECT_EXIT(
        {
            Drives drives;
            build_board(64 * 1024, 1);
            CHILD_CHECK(pci_cfg_read(1, 1, 0x00, 4) == 0x70108086u);
            CHILD_CHECK(pci_cfg_read(1, 1, 0x08, 4) >> 8 == 0x010180u);
            CHILD_CHECK(pci_cfg_read(1, 1, 0x0E, 1) == 0x00);
            CHILD_CHECK(pci_cfg_read(1, 1, 0x20, 4) == 0x00000001u);  // BAR 4: I/O, unplaced
            pci_cfg_write(1, 1, 0x20, 0xC000, 4);
            pci_cfg_write(1, 1, 0x04, 0x0005, 2);
            CHILD_CHECK(ioport_read_long(0xC004) == 0);  // after the machine reset
            CHILD_CHECK(ioport_read_byte(0xC002) == 0);
            ioport_write_long(0xC00C, 0x12345677);
            CHILD_CHECK(ioport_read_long(0xC00C) == 0x12345674u);  // bits 1-0 always 0
            CHILD_CHECK(ioport_read_word(0xC00E) == 0x1234);
            ioport_write_byte(0xC002, 0x60);  // the guest's DMA-capable bits
            CHILD_CHECK(ioport_read_byte(0xC002) == 0x60);
            CHILD_CHECK(ioport_read_byte(0xC001) == 0xFF);
            // Moved: the old block is gone, the new one answers.
            pci_cfg_write(1, 1, 0x20, 0xD000, 4);
            CHILD_CHECK(ioport_read_byte(0xD002) == 0x60);
            CHILD_CHECK(ioport_read_byte(0xC002) == 0xFF);

            // The CD-ROM on the secondary master shows the packet signature.
            ioport_write_byte(0x176, 0xA0);
            CHILD_CHECK(ioport_read_byte(0x174) == 0x14);
            CHILD_CHECK(ioport_read_byte(0x175) == 0xEB);
            CHILD_CHECK(identify_serial(0x1F0, 0, 0xEC) == "OV00001");
            CHILD_CHECK(identify_serial(0x1F0, 1, 0xEC) == "OV00002");
            CHILD_CHECK(identify_serial(0x170, 0, 0xA1) == "OV00003");
            CHILD_CHECK(identify_serial(0x170, 1, 0xEC) == "OV00004");
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

// The ISA channel at 0x1f0 of the isapc board, the first "isa-ide" made (the bus lists its
// devices newest first).
IDEBus *first_isa_channel()
{
    IDEBus *found = nullptr;
    for (DeviceState *dev = isa_bus_get()->odev.children; dev; dev = dev->sibling)
        if (!strcmp(dev->info->name, "isa-ide") && dev->child_bus)
            found = odev_outer<IDEBus>(dev->child_bus);
    return found;
}

void bind_three_drives()
{
    build_board(64 * 1024, 0);
    IDEBus *bus = first_isa_channel();
    CHILD_CHECK(bus != nullptr);
    TestDrive a(64, "a"), b(64, "b"), c(64, "c");
    for (TestDrive *d : {&a, &b, &c}) {
        d->config.type = IF_NONE;
        DeviceState *dev = odev_create(&bus->qbus, "ide-drive");
        odev_prop_set_drive(dev, "drive", &d->config);
        int rc = odev_init(dev);
        CHILD_CHECK((rc == 0) == (d != &c));
    }
    CHILD_CHECK(bus->master && bus->slave);
    CHILD_CHECK(bus->ifs[0].bdev == a.bs && bus->ifs[1].bdev == b.bs);
    DeviceState *none = odev_create(&bus->qbus, "ide-drive");
    CHILD_CHECK(odev_init(none) < 0);
    child_done();
}

TEST_F(IdeControllers, DrivesWithoutUnitBecomeMasterThenSlaveAndAThirdIsRefused)
{
    EXPECT_EXIT(bind_three_drives(), ::testing::ExitedWithCode(0),
                "ide: tried to assign slave twice\nide-drive: no drive specified\n");
}

} // namespace
