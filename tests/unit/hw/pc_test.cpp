// The PC board's pieces that a guest program cannot isolate: the CMOS bytes for RAM sizes,
// drives and boot orders, the run-time boot-order handler, the power-off sequence, the A20 port,
// the RAM split and the machine type rows.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "block/block.h"
#include "core/machine.h"
#include "core/module.h"
#include "core/run-state.h"
#include "core/settings.h"
#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/ioport.h"
#include "hw/core/odev.h"
#include "hw/pc/pc.h"

namespace {

// Stands in for the CMOS device: pc_cmos_init calls write through a plain function pointer, with
// the recorder as its opaque argument, and the map keeps the last value stored at each index.
struct CmosRecorder {
    std::map<int, int> bytes;
    static void write(void *opaque, int index, int value)
    {
        // The mask keeps stored values in 0 to 255, so the -1 from at() cannot be mistaken for a
        // byte that was written.
        static_cast<CmosRecorder *>(opaque)->bytes[index] = value & 0xff;
    }
    // Returns -1 for an index that was never written, which lets a test tell "left alone" from
    // "written as zero".
    int at(int index) const
    {
        auto it = bytes.find(index);
        return it == bytes.end() ? -1 : it->second;
    }
};

// Baseline that each test alters in one or two fields. The value initialisation leaves above_4g at
// 0 and the hd pointers null, so a case starts with no hard disks and no memory above 4 GB.
PcCmosConfig plain_config(uint32_t below_4g)
{
    PcCmosConfig c{};
    c.below_4g = below_4g;
    c.boot_order = "cad";
    c.fd_bootchk = 1;
    c.floppy_kind[0] = c.floppy_kind[1] = PC_FLOPPY_NONE;
    c.cpus = 1;
    return c;
}

// Runs the whole CMOS set-up against a fresh recorder, so no byte carries over from an earlier
// case. A refused boot order ends the process inside pc_cmos_init, so such a call belongs in
// EXPECT_EXIT.
CmosRecorder cmos_of(const PcCmosConfig &c)
{
    CmosRecorder r;
    pc_cmos_init(&c, CmosRecorder::write, &r);
    return r;
}

// Extended memory is counted in KB above 1 MB and the second pair in 64 KB blocks above 16 MB,
// both low byte first. For 64 MB, 63 * 1024 = 64512 = 0xfc00, and 48 MB / 64 KB = 768 = 0x0300.
TEST(PcCmos, MemorySizeBytes)
{
    struct Case {
        uint32_t below_4g, above_4g;
        int ext_lo, ext_hi, above16_lo, above16_hi;
    };
    const Case cases[] = {
        {64u << 20, 0, 0x00, 0xfc, 0x00, 0x03},        // 63 MB extended, 48 MB above 16 MB
        {1u << 30, 0, 0xff, 0xff, 0x00, 0x3f},         // capped at 65535 KB
        {16u << 20, 0, 0x00, 0x3c, 0x00, 0x00},        // exactly 16 MB: nothing above it
        {1u << 20, 0, 0x00, 0x00, 0x00, 0x00},
        {PC_BELOW_4G_MAX, 64u << 20, 0xff, 0xff, 0x00, 0xdf},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.below_4g);
        PcCmosConfig c = plain_config(k.below_4g);
        c.above_4g = k.above_4g;
        CmosRecorder r = cmos_of(c);
        EXPECT_EQ(r.at(0x15), 0x80);
        EXPECT_EQ(r.at(0x16), 0x02);
        EXPECT_EQ(r.at(0x17), k.ext_lo);
        EXPECT_EQ(r.at(0x18), k.ext_hi);
        // The extended size is stored twice, and both copies must carry the same capped value.
        EXPECT_EQ(r.at(0x30), k.ext_lo);
        EXPECT_EQ(r.at(0x31), k.ext_hi);
        EXPECT_EQ(r.at(0x34), k.above16_lo);
        EXPECT_EQ(r.at(0x35), k.above16_hi);
        if (k.above_4g) {
            EXPECT_EQ(r.at(0x5b), 0x00);  // 64 MB = 0x0400_0000: bits 16-23, 24-31
            EXPECT_EQ(r.at(0x5c), 0x04);
            EXPECT_EQ(r.at(0x5d), 0x00);
        } else {
            EXPECT_EQ(r.at(0x5b), -1);  // not written without memory above 4 GB
        }
    }
}

// Each boot letter becomes a four-bit code: a and b give 1, c gives 2, d gives 3, n gives 4. The
// first goes in the low half of 0x3d, the second in its high half and the third in the high half
// of 0x38. "cdn" therefore gives 0x32 and 0x40, and bit 0 of 0x38 is set when fd_bootchk is 0.
TEST(PcCmos, BootOrderFloppiesAndCpus)
{
    struct Case {
        const char *order;
        int fd_bootchk;
        int b3d, b38;
    };
    const Case cases[] = {
        {"cdn", 1, 0x32, 0x40},
        {"cdn", 0, 0x32, 0x41},
        {"", 1, 0x00, 0x00},
        {"", 0, 0x00, 0x01},
        {"a", 1, 0x01, 0x00},
        {"bc", 1, 0x21, 0x00},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.order);
        PcCmosConfig c = plain_config(32u << 20);
        c.boot_order = k.order;
        c.fd_bootchk = k.fd_bootchk;
        CmosRecorder r = cmos_of(c);
        EXPECT_EQ(r.at(0x3d), k.b3d);
        EXPECT_EQ(r.at(0x38), k.b38);
    }

    // Byte 0x10 holds drive 0's type in the high half and drive 1's in the low half. In 0x14 the
    // bits 0x06 are set even without drives; one drive adds 0x01 and two add 0x41, whichever
    // position a single drive has.
    struct Floppy {
        int kind0, kind1;
        int b10, b14;
    };
    const Floppy floppies[] = {
        {PC_FLOPPY_NONE, PC_FLOPPY_NONE, 0x00, 0x06},
        {PC_FLOPPY_144, PC_FLOPPY_NONE, 0x40, 0x07},
        {PC_FLOPPY_288, PC_FLOPPY_120, 0x52, 0x47},
        {PC_FLOPPY_NONE, PC_FLOPPY_144, 0x04, 0x07},
    };
    for (const Floppy &f : floppies) {
        PcCmosConfig c = plain_config(32u << 20);
        c.floppy_kind[0] = f.kind0;
        c.floppy_kind[1] = f.kind1;
        c.cpus = 4;
        CmosRecorder r = cmos_of(c);
        EXPECT_EQ(r.at(0x10), f.b10);
        EXPECT_EQ(r.at(0x14), f.b14);
        // The byte holds the number of CPUs beyond the first: 4 - 1 = 3.
        EXPECT_EQ(r.at(0x5f), 3);
    }
}

TEST(PcCmos, BadBootOrdersStopStartUp)
{
    // Four letters that are each valid, so it is the length that gets refused. The exits happen in
    // EXPECT_EXIT's child process, and this test carries on after them.
    PcCmosConfig c = plain_config(32u << 20);
    c.boot_order = "cdna";
    EXPECT_EXIT(cmos_of(c), ::testing::ExitedWithCode(1), "^Too many boot devices for PC\n");
    c.boot_order = "ce";
    EXPECT_EXIT(cmos_of(c), ::testing::ExitedWithCode(1), "^Invalid boot device for PC: 'e'\n");
    c.boot_order = "z";
    EXPECT_EXIT(cmos_of(c), ::testing::ExitedWithCode(1), "^Invalid boot device for PC: 'z'\n");

    int codes[3];
    char bad = 0;
    // The parser itself reports instead of exiting: 2 for an unknown letter, which it hands back
    // through bad, and 0 on success with the codes in the order of the letters.
    EXPECT_EQ(pc_boot_codes("m", codes, &bad), 2);
    EXPECT_EQ(bad, 'm');
    EXPECT_EQ(pc_boot_codes("dcn", codes, &bad), 0);
    EXPECT_EQ(codes[0], 3);
    EXPECT_EQ(codes[1], 2);
    EXPECT_EQ(codes[2], 4);
}

// A drive with a parameter block has type 0xf in its half of 0x12 and the real type, 47, in 0x19
// or 0x1a. Its nine geometry bytes start at 0x1b for the first disk and 0x24 for the second.
TEST(PcCmos, HardDiskParameterBlocksAndTranslation)
{
    struct Disk {
        int cylinders, heads, sectors, translation;
        // The control byte is 0xc0, with 0x08 added in the rows that have 16 heads but not in
        // those with 8.
        int control, trans_bits;
    };
    const Disk disks[] = {
        {1000, 16, 63, 0, 0xc8, 0},   // fits 1024/16/63 with automatic translation: none
        {2000, 16, 63, 0, 0xc8, 1},   // too many cylinders: LBA
        {1024, 8, 32, 0, 0xc0, 0},
        {1024, 8, 32, 2, 0xc0, 1},    // an LBA hint is taken as it is
        {4000, 16, 63, 1, 0xc8, 0},   // so is a "none" hint
    };
    int n = 0;
    for (const Disk &d : disks) {
        SCOPED_TRACE(d.cylinders);
        // The running number gives each row's device its own name, since the devices are not
        // deleted between rows.
        BlockDeviceState *bs = bdrv_new(("pc-cmos-hd" + std::to_string(n++)).c_str());
        bdrv_set_geometry_hint(bs, d.cylinders, d.heads, d.sectors);
        bdrv_set_translation_hint(bs, d.translation);
        PcCmosConfig c = plain_config(32u << 20);
        c.hd[0] = bs;
        c.hd[3] = bs;  // the secondary slave has a translation field but no parameter block
        CmosRecorder r = cmos_of(c);
        EXPECT_EQ(r.at(0x12), 0xf0);
        EXPECT_EQ(r.at(0x19), 47);
        EXPECT_EQ(r.at(0x1a), -1);
        // Cylinders take two bytes, low first: 1000 = 0x3e8 is stored as 0xe8, 0x03, and the same
        // pair appears again before the sector count.
        const int block[9] = {d.cylinders & 0xff, d.cylinders >> 8, d.heads, 0xff, 0xff, d.control,
                              d.cylinders & 0xff, d.cylinders >> 8, d.sectors};
        for (int i = 0; i < 9; i++)
            EXPECT_EQ(r.at(0x1b + i), block[i]) << "byte " << i;
        EXPECT_EQ(r.at(0x24), -1);
        // Two bits per disk, disk 0 lowest, so disk 3 lands in bits 6 and 7. With LBA on both the
        // byte is 0x01 | 0x40 = 0x41.
        EXPECT_EQ(r.at(0x39), d.trans_bits | (d.trans_bits << 6));
    }
    // A slave with no master fills the low half of 0x12 and the second block; its sector count is
    // the ninth byte, 0x24 + 8 = 0x2c.
    BlockDeviceState *slave = bdrv_new("pc-cmos-slave");
    bdrv_set_geometry_hint(slave, 100, 4, 17);
    PcCmosConfig c = plain_config(32u << 20);
    c.hd[1] = slave;
    CmosRecorder r = cmos_of(c);
    EXPECT_EQ(r.at(0x12), 0x0f);
    EXPECT_EQ(r.at(0x1a), 47);
    EXPECT_EQ(r.at(0x24), 100);
    EXPECT_EQ(r.at(0x26), 4);
    EXPECT_EQ(r.at(0x2c), 17);
}

// At run time a bad order returns 1 and prints the start-up message, but the process goes on:
// these calls run in the test process itself, with no child to absorb an exit.
TEST(PcCmos, RunTimeBootOrderChangeClearsTheFloppyCheckBitOrRefuses)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(pc_boot_order_set(nullptr, "cdnc"), 1);
    EXPECT_EQ(pc_boot_order_set(nullptr, "x"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Too many boot devices for PC\nInvalid boot device for PC: 'x'\n");
    EXPECT_EQ(pc_boot_order_set(nullptr, "dc"), 0);
}

TEST(PcBoard, ShutdownSequenceOnPort8900)
{
    pc_bios_ports_register();
    // The port handler keeps its place in the sequence between writes, so consecutive calls form
    // one stream of bytes and a partial word affects the next call.
    auto send = [](const char *text) {
        for (const char *p = text; *p; p++)
            ioport_write_byte(0x8900, static_cast<uint8_t>(*p));
    };
    shutdown_requested = 0;
    send("Shutdow");
    send("Shutdown");  // the 'S' that breaks the sequence does not start a new one
    EXPECT_EQ(shutdown_requested, 0);
    send("xShutdown");
    EXPECT_EQ(shutdown_requested, 1);
    // The request flag stays set once raised; it is cleared by hand so that the next check sees a
    // new request.
    shutdown_requested = 0;
    send("SShutdown");  // a repeated first byte breaks too, and is not a new start either
    EXPECT_EQ(shutdown_requested, 0);
    send("Shutdown");
    EXPECT_EQ(shutdown_requested, 1);
    shutdown_requested = 0;

    ioport_write_byte(0x402, 'a');  // debug output: ignored
    ioport_write_word(0x403, 0);
    // The word written to the port is the line number that the message prints.
    EXPECT_EXIT(ioport_write_word(0x401, 77), ::testing::ExitedWithCode(1), "^BIOS panic at rombios.c, line 77\n");
    EXPECT_EXIT(ioport_write_word(0x502, 9), ::testing::ExitedWithCode(1), "^VGA BIOS panic, line 9\n");
}

TEST(PcBoard, Port92SwitchesA20OfTheFirstCpu)
{
    // An earlier test in the same process may already have created the CPU, so one is made just
    // when the list is empty.
    X86CPUState *env = first_cpu ? first_cpu : x86_cpu_create("orva32");
    ASSERT_NE(env, nullptr);
    // Puts the A20 mask in its reset state, whatever an earlier test left, because the first read
    // below expects the gate open.
    x86_cpu_reset(first_cpu);
    register_ioport_read(0x92, 1, 1, ioport92_read, nullptr);
    register_ioport_write(0x92, 1, 1, ioport92_write, nullptr);
    EXPECT_EQ(ioport_read_byte(0x92), 0x02u);
    ioport_write_byte(0x92, 0x01);  // A20 off; the reset bit does nothing
    EXPECT_EQ(ioport_read_byte(0x92), 0x00u);
    // With bit 20 cleared from the mask, address 0x100000 wraps to 0.
    EXPECT_EQ(first_cpu->a20_mask, ~(1 << 20));
    EXPECT_EQ(reset_requested, 0);
    ioport_write_byte(0x92, 0x02);
    EXPECT_EQ(ioport_read_byte(0x92), 0x02u);
    EXPECT_EQ(first_cpu->a20_mask, ~0);
}

// A size equal to the limit stays wholly below the hole; beyond it the excess alone moves above 4
// GB.
TEST(PcBoard, RamSplitAtTheHoleBelow4G)
{
    uint32_t below, above;
    pc_ram_split(PC_BELOW_4G_MAX, &below, &above);
    EXPECT_EQ(below, PC_BELOW_4G_MAX);
    EXPECT_EQ(above, 0u);
    pc_ram_split(PC_BELOW_4G_MAX + (64u << 20), &below, &above);
    EXPECT_EQ(below, PC_BELOW_4G_MAX);
    EXPECT_EQ(above, 64u << 20);
    pc_ram_split(128u << 20, &below, &above);
    EXPECT_EQ(below, 128u << 20);
    EXPECT_EQ(above, 0u);
}

TEST(PcBoard, FourMachineTypesWithTheirDefaults)
{
    // The machine list is global to the process, so registration runs just once even if another
    // test needed it first.
    if (!first_machine)
        module_init_run(MODULE_INIT_MACHINE);
    struct Row {
        const char *name, *alias, *desc;
        int max_cpus, is_default;
        const char *first_compat;
    };
    const Row rows[] = {
        {"pc-0.12", "pc", "Standard PC", 255, 1, nullptr},
        {"pc-0.11", nullptr, "Standard PC, orva 0.11", 255, 0, "virtio-blk-pci"},
        {"pc-0.10", nullptr, "Standard PC, orva 0.10", 255, 0, "virtio-blk-pci"},
        {"isapc", nullptr, "ISA-only PC", 1, 0, nullptr},
    };
    // Rows are compared in list order, so this also fixes the order in which the types are
    // registered.
    MachineType *m = first_machine;
    for (const Row &r : rows) {
        // Must be fatal: a list that is too short would otherwise lead to a null dereference on
        // the next line.
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m->name, r.name);
        // EXPECT_STREQ treats null and "" as different, so a missing alias is mapped to "" on both
        // sides.
        EXPECT_STREQ(m->alias ? m->alias : "", r.alias ? r.alias : "");
        EXPECT_STREQ(m->desc, r.desc);
        EXPECT_EQ(m->max_cpus, r.max_cpus);
        EXPECT_EQ(m->is_default, r.is_default);
        EXPECT_EQ(m->use_scsi, 0);
        if (r.first_compat)
            EXPECT_STREQ(m->compat_props[0].driver, r.first_compat);
        else
            EXPECT_EQ(m->compat_props, nullptr);
        m = m->next;
    }
    EXPECT_EQ(machine_find_default(), first_machine);
    // Counts the compatibility defaults of pc-0.10; the table ends at an entry with a null driver,
    // which is not counted.
    int rows_b = 0;
    for (MachineType *t = first_machine; t; t = t->next)
        if (!strcmp(t->name, "pc-0.10"))
            for (CompatDefault *c = t->compat_props; c->driver; c++)
                rows_b++;
    EXPECT_EQ(rows_b, 7);
}

}  // namespace
